// SPDX-License-Identifier: GPL-3.0-or-later
// Where the window's session files go and which of them the start-up clean-up deletes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "session/SessionFiles.h"
#include "session/SessionStore.h"
#include "session/SqliteDb.h"

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Checks on a real file system how session files are named, claimed and cleaned up. The clean-up
// tests lay out files whose names carry rising dates, call CleanUpSessions with the path of the
// new session, and compare the count it returns with what is left on disk. The claiming tests put
// something at a path, start a SessionStore on it, and look at the result and the error text. A
// store is stopped before its file is read back through SqliteDb or given to another store.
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
    // The day is padded to two digits so that the order of the names is the order of the dates: 2
    // gives 2026-01-02, which sorts before 2026-01-10.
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
    // A side file goes with its session but is not counted: day 3 is among the deleted, yet the
    // result below stays 6.
    Make(Name(3) + "-wal");
    Make("notes.txt");
    Make("2026-01-01_10-00-00.sqlite.bak");
    Make("my.sqlite");
    // The new session takes one of the twenty places. With it there are 26 sessions, so 6 go, and
    // days 7 to 25 plus this one make 20.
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
    // Its 5000 bytes count towards the limit: once days 1 to 3 are gone, 2 x 1000 + 5000 is
    // exactly 7000, which is still allowed.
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
    // An empty XDG_STATE_HOME counts as unset, so the path falls back to HOME.
    EXPECT_EQ(SessionFolder(), fs::path("/home/ada/.local/state/tolvane/sessions"));
    EXPECT_TRUE(IsSessionFileName(SessionFileName(1766300000000000)));
}

namespace {

std::string Contents(const fs::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What lies at the session's path (and beside it) before the start, and whether the start
// may take it.
struct FoundFile {
    const char* pszName;
    void (*make)(const fs::path& path);
    const char* pszError;  // "" when the start takes the path
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const FoundFile& found, std::ostream* pOut) { *pOut << found.pszName; }

void MakeNothing(const fs::path&) {}
void MakeFifo(const fs::path& path) { ::mkfifo(path.c_str(), 0600); }
void MakeDirectory(const fs::path& path) { fs::create_directory(path); }
void MakeDevice(const fs::path& path) { ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)); }
void MakeStrangersWal(const fs::path& path) { std::ofstream(path.string() + "-wal") << "mine"; }
void MakeTextAndStrangersShm(const fs::path& path)
{
    std::ofstream(path) << "notes";
    std::ofstream(path.string() + "-shm") << "mine";
}
void MakeText(const fs::path& path) { std::ofstream(path) << "notes"; }
// The side files are written after Stop, when the store is done with the file. They stand for
// leftovers, which must not keep the next start from taking the path.
void MakeEarlierSession(const fs::path& path)
{
    SessionStore store;
    store.Start(path.string());
    store.Stop();
    std::ofstream(path.string() + "-wal") << "stale";
    std::ofstream(path.string() + "-journal") << "stale";
}

const FoundFile kFoundFiles[] = {
    {"Nothing", MakeNothing, ""},
    {"EarlierSession", MakeEarlierSession, ""},
    {"TextFile", MakeText, ""},
    {"Fifo", MakeFifo, "not a regular file"},
    {"Directory", MakeDirectory, "not a regular file"},
    {"CharacterDevice", MakeDevice, "not a regular file"},
    {"StrangersWal", MakeStrangersWal, "notes-wal is beside it and belongs to no session"},
    {"TextAndStrangersShm", MakeTextAndStrangersShm, "notes-shm is beside it and belongs to no session"},
};

class SessionPathTest : public ::testing::TestWithParam<FoundFile> {
protected:
    void SetUp() override
    {
        char szDir[] = "/tmp/tolvane-claim-XXXXXX";
        ASSERT_NE(::mkdtemp(szDir), nullptr);
        m_dir = szDir;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path m_dir;
};

// A refused path is left exactly as it was: same type, same contents beside it.
TEST_P(SessionPathTest, TakesOnlyARegularFileOrAnEarlierSession)
{
    const fs::path path = m_dir / "notes";
    GetParam().make(path);
    // symlink_status looks at the path itself without following a link, and gives not_found
    // instead of throwing when nothing is there.
    const fs::file_type typeBefore = fs::symlink_status(path).type();
    if (std::string(GetParam().pszName) == "CharacterDevice" && typeBefore != fs::file_type::character)
        GTEST_SKIP() << "mknod needs root";
    SessionStore store;
    const bool bStarted = store.Start(path.string());
    EXPECT_EQ(store.LastError(), GetParam().pszError);
    if (*GetParam().pszError != '\0') {
        EXPECT_FALSE(bStarted);
        EXPECT_EQ(fs::symlink_status(path).type(), typeBefore);
        for (const char* pszSuffix : {"-wal", "-shm"}) {
            if (fs::exists(path.string() + pszSuffix)) {
                EXPECT_EQ(Contents(path.string() + pszSuffix), "mine");
            }
        }
        return;
    }
    ASSERT_TRUE(bStarted);
    // The earlier session recorded no run, so the count of 1 at the end comes from this call
    // alone.
    store.RunStarted(502, 1);
    ASSERT_TRUE(store.Stop()) << store.LastError();
    // SQLite can take a journal left beside a database for an unfinished transaction and roll it
    // back, so the stale one must be gone.
    EXPECT_FALSE(fs::exists(path.string() + "-journal"));
    SqliteDb db;
    ASSERT_TRUE(db.Open(path.string(), false));
    SqliteStatement stmt(db, "SELECT count(*) FROM runs");
    ASSERT_TRUE(stmt.Step());
    EXPECT_EQ(stmt.Int(0), 1);
}

INSTANTIATE_TEST_SUITE_P(Found, SessionPathTest, ::testing::ValuesIn(kFoundFiles),
                         [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace

// A second store on a file another one keeps is refused and changes nothing of it; once the
// first has stopped, the file may be taken again.
TEST_F(SessionFilesTest, AFileInUseIsRefusedUntilItsStoreStops)
{
    const std::string path = (m_dir / "s.sqlite").string();
    SessionStore first;
    ASSERT_TRUE(first.Start(path));
    first.RunStarted(502, 1);
    SessionStore second;
    EXPECT_FALSE(second.Start(path));
    EXPECT_EQ(second.LastError(), "another process is keeping its session in this file");
    // Written after the refused start: the count of 2 below shows that the attempt did not disturb
    // the first store.
    first.RunStarted(503, 2);
    ASSERT_TRUE(first.Stop()) << first.LastError();
    {
        // The block ends before the second store starts, so this reader is destroyed by then.
        SqliteDb db;
        ASSERT_TRUE(db.Open(path, false));
        SqliteStatement stmt(db, "SELECT count(*) FROM runs");
        ASSERT_TRUE(stmt.Step());
        EXPECT_EQ(stmt.Int(0), 2);
    }
    EXPECT_TRUE(second.Start(path)) << second.LastError();
}

// Every start gets a name of its own, even within one second; none is reused.
TEST_F(SessionFilesTest, NewNamesWithinOneSecondNeverRepeat)
{
    std::set<std::string> names;
    for (int n = 0; n < 3; ++n) {
        std::string error;
        // Each round passes the same time, so the time alone cannot make the names differ. The
        // file exists once the call returns, which holds the name against the next round.
        const std::string path = NewSessionPath(m_dir, 1766300000000000, error);
        ASSERT_EQ(error, "");
        EXPECT_TRUE(fs::is_regular_file(path));
        EXPECT_TRUE(IsSessionFileName(fs::path(path).filename().string())) << path;
        names.insert(path);
    }
    EXPECT_EQ(names.size(), 3u);
}

// The reason is the folder's, not that of SQLite's read-only retry. Root may write anywhere,
// so as root the start runs in a child that has given that up.
TEST_F(SessionFilesTest, AReadOnlyFolderSaysPermissionDenied)
{
    // Others keep read and execute because the child may run as a different user, which must be
    // able to enter the folder and lack just the right to write.
    fs::permissions(m_dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                               fs::perms::others_exec);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child's memory is separate from the parent's, so it sends the error text through the
    // pipe and reports its own trouble by exit status: 2 when root could not be given up, 3 when
    // the text was not written whole. _exit skips the exit handlers and buffer flushes inherited
    // from the parent.
    if (pid == 0) {
        ::close(fds[0]);
        // The group goes first, since setgid to another group is no longer permitted once the user
        // is not root.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        SessionStore store;
        const std::string error = store.Start((m_dir / "s.sqlite").string()) ? "" : store.LastError();
        const bool bWritten = ::write(fds[1], error.data(), error.size()) ==
                              static_cast<ssize_t>(error.size());
        ::_exit(bWritten ? 0 : 3);
    }
    ::close(fds[1]);
    std::string error;
    char buf[256];
    // read reports the end only when every write end is closed, which is why the parent closes its
    // own above; otherwise this loop would wait for ever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        error.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int nStatus = 0;
    ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);
    // Put back before the assertion below, which can leave the test early, so that the folder's
    // contents can be deleted again.
    fs::permissions(m_dir, fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
    EXPECT_EQ(error, "Permission denied");
}

// Neither a link's target nor a session another process keeps is the clean-up's to weigh or
// to delete.
TEST_F(SessionFilesTest, CleanUpFollowsNoLinkAndSparesASessionInUse)
{
    const fs::path outside = m_dir / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "big") << std::string(8000, 'x');
    fs::create_directory(m_dir / "s");
    // The target holds 8000 bytes, more than the 7000 allowed, so weighing it would make the first
    // clean-up delete something.
    fs::create_symlink(outside / "big", m_dir / "s" / Name(9));
    for (int n = 1; n <= 3; ++n)
        std::ofstream(m_dir / "s" / Name(n)) << std::string(1000, 'x');
    SessionStore other;
    ASSERT_TRUE(other.Start((m_dir / "s" / Name(1)).string()));
    const fs::path keep = m_dir / "s" / Name(10);
    std::ofstream(keep) << "x";
    EXPECT_EQ(CleanUpSessions(m_dir / "s", keep, 20, 7000), 0);
    // With one place, taken by keep, days 2 and 3 make up the count of 2; day 1 is in use and
    // stays.
    EXPECT_EQ(CleanUpSessions(m_dir / "s", keep, 1, 7000), 2);
    EXPECT_TRUE(fs::exists(m_dir / "s" / Name(1)));
    EXPECT_TRUE(fs::exists(outside / "big"));
}
