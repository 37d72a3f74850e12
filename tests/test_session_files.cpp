// Where the window's session files go and which of them the start-up clean-up deletes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "session/SessionFiles.h"

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

class SessionFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_temp.Path().empty());
        m_dir = m_temp.Path();
    }

    fs::path Make(const std::string& name, std::size_t nBytes = 10)
    {
        std::ofstream(m_dir / name) << std::string(nBytes, 'x');
        return m_dir / name;
    }
    static std::string Name(int n)
    {
        char sz[64];
        std::snprintf(sz, sizeof sz, "2026-01-%02d_10-00-00.sqlite", n);
        return sz;
    }

    TempDir m_temp{"tolvane-sessions"};
    fs::path m_dir;
};

}  // namespace

TEST_F(SessionFilesTest, KeepsTheNewestTwentyAndNothingElseIsTouched)
{
    for (int n = 1; n <= 25; ++n)
        Make(Name(n));
    Make(Name(3) + "-wal");
    Make("notes.txt");
    Make("2026-01-01_10-00-00.sqlite.bak");
    Make("my.sqlite");
    const fs::path keep = Make("2026-01-30_10-00-00-2.sqlite");
    EXPECT_EQ(CleanUpSessions(m_dir, keep), 6);
    for (int n = 1; n <= 6; ++n)
        EXPECT_FALSE(fs::exists(m_dir / Name(n))) << n;
    EXPECT_FALSE(fs::exists(m_dir / (Name(3) + "-wal")));
    for (int n = 7; n <= 25; ++n)
        EXPECT_TRUE(fs::exists(m_dir / Name(n))) << n;
    for (const char* pszOther : {"notes.txt", "2026-01-01_10-00-00.sqlite.bak", "my.sqlite"})
        EXPECT_TRUE(fs::exists(m_dir / pszOther)) << pszOther;
    EXPECT_TRUE(fs::exists(keep));
}

TEST_F(SessionFilesTest, DeletesTheOldestBeyondTheSizeLimitButNeverTheNewSession)
{
    for (int n = 1; n <= 5; ++n)
        Make(Name(n), 1000);
    const fs::path keep = Make(Name(6), 5000);
    // 10 000 bytes: the three oldest go, and 7 000 are left.
    EXPECT_EQ(CleanUpSessions(m_dir, keep, 20, 7000), 3);
    EXPECT_FALSE(fs::exists(m_dir / Name(3)));
    EXPECT_TRUE(fs::exists(m_dir / Name(4)));
    EXPECT_TRUE(fs::exists(keep));
}

TEST(SessionFolder, FollowsXdgStateHomeElseHome)
{
    ::setenv("XDG_STATE_HOME", "/x/state", 1);
    EXPECT_EQ(SessionFolder(), fs::path("/x/state/tolvane/sessions"));
    ::setenv("XDG_STATE_HOME", "", 1);
    ::setenv("HOME", "/home/ada", 1);
    EXPECT_EQ(SessionFolder(), fs::path("/home/ada/.local/state/tolvane/sessions"));
    EXPECT_TRUE(IsSessionFileName(SessionFileName(1766300000000000)));
}
