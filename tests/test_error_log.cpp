#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "ErrorLog.h"

namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh folder of its own, where "Error.log" is the real log file.
class ErrorLogTest : public ::testing::Test {
protected:
    ErrorLogTest() : m_pathBefore(fs::current_path())
    {
        char szTemplate[] = "/tmp/tolvane-errorlog-XXXXXX";
        m_pathDir = ::mkdtemp(szTemplate);
        fs::current_path(m_pathDir);
    }
    ~ErrorLogTest() override
    {
        fs::current_path(m_pathBefore);
        fs::remove_all(m_pathDir);
    }

    static std::string ReadLog()
    {
        std::ifstream in("Error.log", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // 7 March at the given local time of this year.
    static std::time_t MarchSeventh(int nHour, int nMinute, int nSecond)
    {
        std::time_t now = std::time(nullptr);
        std::tm tmLocal{};
        ::localtime_r(&now, &tmLocal);
        tmLocal.tm_mon = 2;
        tmLocal.tm_mday = 7;
        tmLocal.tm_hour = nHour;
        tmLocal.tm_min = nMinute;
        tmLocal.tm_sec = nSecond;
        tmLocal.tm_isdst = -1;
        return std::mktime(&tmLocal);
    }

    fs::path m_pathBefore;
    fs::path m_pathDir;
};

TEST_F(ErrorLogTest, EntryIsStampTextAndAnEmptyLine)
{
    AppendErrorLogEntry("Error.log", ECONNRESET, MarchSeventh(9, 5, 3));
    EXPECT_EQ(ReadLog(), "03/07 09:05:03 Connection reset by peer\n\n");
}

TEST_F(ErrorLogTest, EntriesFollowEarlierContentInCallOrder)
{
    std::ofstream("Error.log") << "earlier run\n";
    AppendErrorLogEntry("Error.log", ETIMEDOUT, MarchSeventh(23, 59, 58));
    AppendErrorLogEntry("Error.log", ECONNABORTED, MarchSeventh(0, 0, 1));
    EXPECT_EQ(ReadLog(),
              "earlier run\n"
              "03/07 23:59:58 Connection timed out\n\n"
              "03/07 00:00:01 Software caused connection abort\n\n");
}

TEST_F(ErrorLogTest, CodeWithoutTextWritesNothing)
{
    EXPECT_EQ(SocketErrorText(123456), "");
    AppendErrorLogEntry("Error.log", 123456, MarchSeventh(9, 5, 3));
    EXPECT_FALSE(fs::exists("Error.log"));

    // Code 0 has a text of its own and is logged like any other.
    AppendErrorLogEntry("Error.log", 0, MarchSeventh(9, 5, 3));
    EXPECT_EQ(ReadLog(), "03/07 09:05:03 Success\n\n");
}

TEST_F(ErrorLogTest, LogSocketErrorReturnsTheCodeAndStampsTheCurrentTime)
{
    errno = ECONNREFUSED;
    EXPECT_EQ(LogSocketError(), ECONNREFUSED);
    errno = 123456;
    EXPECT_EQ(LogSocketError(), 123456);
    const std::regex entry(R"(\d\d/\d\d \d\d:\d\d:\d\d Connection refused\n\n)");
    EXPECT_TRUE(std::regex_match(ReadLog(), entry)) << ReadLog();
}

TEST_F(ErrorLogTest, LogThatCannotBeOpenedIsSkipped)
{
    fs::create_directory("Error.log");
    errno = EPIPE;
    EXPECT_EQ(LogSocketError(), EPIPE);
    EXPECT_TRUE(fs::is_directory("Error.log"));
    EXPECT_TRUE(fs::is_empty("Error.log"));
}

}  // namespace
