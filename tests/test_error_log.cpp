// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "server/ErrorLog.h"
#include "tests/support/TempDir.h"

#include "tests/SmallFileSystem.h"

namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh folder of its own, where "Error.log" is the real log file.
class ErrorLogTest : public ::testing::Test {
protected:

    static std::string ReadLog(const fs::path& path = "Error.log")
    {
        std::ifstream in(path, std::ios::binary);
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

    TempCwd m_cwd{"tolvane-errorlog"};
    const fs::path m_pathDir = m_cwd.Path();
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

TEST_F(ErrorLogTest, MessageEntryGetsItsLineBreakAndTheEmptyLine)
{
    LogErrorMessage("Out-of-band data received");
    const std::regex entry(R"(\d\d/\d\d \d\d:\d\d:\d\d Out-of-band data received\n\n)");
    EXPECT_TRUE(std::regex_match(ReadLog(), entry)) << ReadLog();
}

// Runs `call` in a child process that is killed after `nSeconds`; true when the call
// returned and the child exited with 0.
bool ReturnsInTime(const std::function<void()>& call, unsigned nSeconds)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(nSeconds);
        call();
        ::_exit(0);
    }
    int nStatus = 0;
    return pid > 0 && ::waitpid(pid, &nStatus, 0) == pid && WIFEXITED(nStatus) &&
           WEXITSTATUS(nStatus) == 0;
}

struct UnwritableLog {
    const char* pszName;
    void (*make)();
    bool (*isUntouched)();
};

const UnwritableLog kUnwritableLogs[] = {
    {"a directory", [] { fs::create_directory("Error.log"); },
     [] { return fs::is_directory("Error.log") && fs::is_empty("Error.log"); }},
    {"a symlink to /dev/full", [] { fs::create_symlink("/dev/full", "Error.log"); },
     [] { return fs::read_symlink("Error.log") == "/dev/full"; }},
    // Opened the ordinary way, it would hold the caller until some reader comes.
    {"a FIFO without a reader", [] { ::mkfifo("Error.log", 0600); },
     [] { return fs::is_fifo("Error.log"); }},
};

TEST_F(ErrorLogTest, LogThatCannotBeWrittenIsSkippedAtOnce)
{
    for (const UnwritableLog& c : kUnwritableLogs) {
        SCOPED_TRACE(c.pszName);
        c.make();
        EXPECT_TRUE(ReturnsInTime(
            [] {
                errno = EPIPE;
                if (LogSocketError() != EPIPE)
                    ::_exit(1);
            },
            5));
        EXPECT_TRUE(c.isUntouched());
        fs::remove("Error.log");
    }
}

TEST_F(ErrorLogTest, FifoWithAReaderGetsTheEntry)
{
    ASSERT_EQ(::mkfifo("Error.log", 0600), 0);
    const int fdReader = ::open("Error.log", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fdReader, 0);
    AppendErrorLogEntry("Error.log", ECONNRESET, MarchSeventh(9, 5, 3));
    char szEntry[128] = "";
    const ssize_t n = ::read(fdReader, szEntry, sizeof szEntry);
    ::close(fdReader);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(szEntry, static_cast<std::size_t>(n)),
              "03/07 09:05:03 Connection reset by peer\n\n");
}

// Once the file system is full, an entry that would cross into a page no longer to be had
// is cut by the system; the file must still hold whole entries only, and the first entry
// after space returns must begin a line of its own.
TEST_F(ErrorLogTest, FullFileSystemLeavesWholeEntriesOnly)
{
    SmallFileSystem small(m_pathDir / "small");
    if (!small.Mounted())
        GTEST_SKIP() << "mounting a small tmpfs needs root: " << std::strerror(small.Error());
    const fs::path log = m_pathDir / "small" / "Error.log";
    const std::string entry = "03/07 09:05:03 Connection reset by peer\n\n";
    AppendErrorLogEntry(log.c_str(), ECONNRESET, MarchSeventh(9, 5, 3));
    SmallFileSystem::FillWith(m_pathDir / "small" / "filler");
    constexpr std::size_t kTries = 200;
    for (std::size_t i = 0; i < kTries; ++i)
        AppendErrorLogEntry(log.c_str(), ECONNRESET, MarchSeventh(9, 5, 3));

    const std::string full = ReadLog(log);
    ASSERT_LT(full.size(), kTries * entry.size()) << "the file system never filled up";
    std::string whole;
    while (whole.size() < full.size())
        whole += entry;
    EXPECT_TRUE(full == whole) << "the log ends with \""
                               << full.substr(full.size() - std::min<std::size_t>(60, full.size()))
                               << "\"";

    fs::remove(m_pathDir / "small" / "filler");
    AppendErrorLogEntry(log.c_str(), ETIMEDOUT, MarchSeventh(23, 59, 58));
    EXPECT_EQ(ReadLog(log), full + "03/07 23:59:58 Connection timed out\n\n");
}

// Lowers the soft descriptor limit and opens descriptors until none is left.
bool UseEveryDescriptor()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 64);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    return errno == EMFILE;
}

TEST_F(ErrorLogTest, ShortageOfDescriptorsIsStillLogged)
{
    EXPECT_TRUE(ReturnsInTime(
        [] {
            ReserveErrorLogDescriptor();
            if (!UseEveryDescriptor())
                ::_exit(1);
            // The second entry needs the spare back after the first.
            LogSocketError(EMFILE);
            LogSocketError(EMFILE);
            if (::open("/dev/null", O_RDONLY) >= 0)
                ::_exit(2);
        },
        5));
    const std::regex entries(R"((\d\d/\d\d \d\d:\d\d:\d\d Too many open files\n\n){2})");
    EXPECT_TRUE(std::regex_match(ReadLog(), entries)) << ReadLog();
}

}  // namespace
