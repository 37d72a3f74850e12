// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/ConsoleUnderLoad.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/ChildProcess.h"
#include "bench/LoopbackPort.h"
#include "bench/RefusedFlood.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBytes = 256 * 1024;
constexpr std::size_t kKeptErrorBytes = 4096;
constexpr int kStopTimeoutMs = 15000;

// A byte-wise count is the slowest part of this reader behind rows of a few KB: the line
// breaks are looked for with memchr instead.
long long CountLines(const char* p, std::size_t n)
{
    long long nLines = 0;
    const char* const pEnd = p + n;
    // Only breaks count, so a row split over two reads is counted once, when its break arrives:
    // "ab\ncd" gives 1 and a following "\n" gives the second. After a final break the remaining
    // length is 0, memchr finds nothing and the loop ends.
    while (const void* pBreak = std::memchr(p, '\n', static_cast<std::size_t>(pEnd - p))) {
        ++nLines;
        p = static_cast<const char*>(pBreak) + 1;
    }
    return nLines;
}

// A running `tolvane --console` with both output streams on pipes that this process reads.
class CConsoleProcess {
public:
    CConsoleProcess() : m_buf(kReadBytes) {}
    ~CConsoleProcess();

    // With `bRowsToNull` its standard output goes to /dev/null.
    bool Start(std::uint16_t nPort, const std::vector<std::string>& extraArgs, int nWorkers,
               bool bRowsToNull = false);
    // Any program of ours, read the same way.
    bool StartProgram(const std::string& strProgram, const std::vector<std::string>& args,
                      bool bRowsToNull = false);
    // Reads whatever either stream has, waiting at most `nWaitMs`; false once the stream the
    // rows are counted on has ended.
    bool Drain(int nWaitMs);
    // Stays 0 when the rows go to /dev/null; the packages in the "left" lines are then the measure
    // of progress.
    long long Lines() const { return m_nLines; }
    // The "Client N left: P packages, ..." lines of its standard error, and their packages.
    long long LeftLines() const { return m_nLeftLines; }
    long long LeftPackages() const { return m_nLeftPackages; }
    long long OutBytes() const { return m_nOutBytes; }
    Clock::time_point FirstOutTime() const { return m_tFirstOut; }
    // Asks the console to stop as Ctrl+C does and reads both streams to their end; true when
    // it then exited with status 0.
    bool Stop();
    // Reads both streams to their end; true when it then exited with status 0.
    bool WaitEnded();
    const std::string& ErrorText() const { return m_strError; }

private:
    // Takes the descriptor by reference because it sets the member to -1 when the stream ends.
    bool ReadStream(int& fd, bool bRows);
    void CountLeftLines(const char* p, std::size_t n);

    pid_t m_pid = -1;
    int m_fdOut = -1;
    int m_fdErr = -1;
    bool m_bRowsToNull = false;
    long long m_nLines = 0;
    long long m_nLeftLines = 0;
    long long m_nLeftPackages = 0;
    std::string m_strErrLine;  // the unfinished line of standard error
    long long m_nOutBytes = 0;
    Clock::time_point m_tFirstOut;
    std::vector<char> m_buf;
    std::string m_strError;  // the end of its standard error
};

// A child that WaitEnded has not collected is killed and waited for, so every early return of a
// run still leaves no console behind. WaitEnded sets m_pid to -1 after collecting it, so that a
// process number the system has reused is never signalled.
CConsoleProcess::~CConsoleProcess()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    for (int fd : {m_fdOut, m_fdErr}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool CConsoleProcess::Start(std::uint16_t nPort, const std::vector<std::string>& extraArgs,
                            int nWorkers, bool bRowsToNull)
{
    std::vector<std::string> args{"--console", "--port", std::to_string(nPort)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    if (nWorkers > 0)
        args.insert(args.end(), {"--workers", std::to_string(nWorkers)});
    return StartProgram("tolvane", args, bRowsToNull);
}

bool CConsoleProcess::StartProgram(const std::string& strProgram,
                                   const std::vector<std::string>& programArgs, bool bRowsToNull)
{
    m_bRowsToNull = bRowsToNull;
    const std::string strPath = CChildProcess::ProgramPath(strProgram.c_str());
    std::vector<std::string> args{strPath};
    args.insert(args.end(), programArgs.begin(), programArgs.end());
    std::vector<char*> argv;
    // The pointers are taken in a second pass, once args is complete: a vector that grows moves
    // its strings, and short strings keep their characters inside the object, so earlier pointers
    // would dangle.
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fdOut[2], fdErr[2];
    // Close-on-exec keeps these descriptors out of the console and out of the sender started
    // later. The copies that dup2 makes for the child's standard streams do not carry the flag and
    // stay open.
    if (::pipe2(fdOut, O_CLOEXEC) != 0 || ::pipe2(fdErr, O_CLOEXEC) != 0) {
        std::perror("pipe");
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (bRowsToNull)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, fdOut[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fdErr[1], STDERR_FILENO);
    const int nError = posix_spawn(&m_pid, strPath.c_str(), &actions, nullptr, argv.data(), environ);
    // The write ends are closed here next, so that the console's exit ends both streams; with a
    // copy open in this process, the reads would never report the end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fdOut[1]);
    ::close(fdErr[1]);
    if (bRowsToNull) {
        ::close(fdOut[0]);
        // poll ignores a negative descriptor, so Drain needs no separate path for a console
        // without row output.
        fdOut[0] = -1;
    }
    m_fdOut = fdOut[0];
    m_fdErr = fdErr[0];
    if (nError != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", strPath.c_str(), std::strerror(nError));
        // After a failed spawn the process number is unspecified, and the destructor must not send
        // a signal to it.
        m_pid = -1;
        return false;
    }
    return true;
}

bool CConsoleProcess::Drain(int nWaitMs)
{
    pollfd fds[2] = {{m_fdOut, POLLIN, 0}, {m_fdErr, POLLIN, 0}};
    // A timeout or an interrupted poll reads nothing and reports only whether the counted stream
    // is still open, so callers simply call again.
    if (::poll(fds, 2, nWaitMs) <= 0)
        return (m_bRowsToNull ? m_fdErr : m_fdOut) >= 0;
    // Any event leads to a read, not only POLLIN: when the other side hangs up, the read returns 0
    // and ReadStream closes the stream. Testing for POLLIN alone would leave a dead descriptor
    // that wakes poll at once every time.
    if (fds[0].revents != 0)
        ReadStream(m_fdOut, true);
    if (fds[1].revents != 0)
        ReadStream(m_fdErr, false);
    // With the rows on /dev/null, standard error is the stream that progress is counted on, so its
    // end is what stops the caller.
    return (m_bRowsToNull ? m_fdErr : m_fdOut) >= 0;
}

// A stream that has ended is closed and its descriptor set to -1, which poll then skips.
bool CConsoleProcess::ReadStream(int& fd, bool bRows)
{
    const ssize_t n = ::read(fd, m_buf.data(), m_buf.size());
    if (n <= 0) {
        ::close(fd);
        fd = -1;
        return false;
    }
    if (bRows) {
        // No bytes so far means that this is the first output; RunPipeCeiling starts its clock
        // from this moment.
        if (m_nOutBytes == 0)
            m_tFirstOut = Clock::now();
        m_nOutBytes += n;
        m_nLines += CountLines(m_buf.data(), static_cast<std::size_t>(n));
    } else {
        // Counting comes before the trimming below, so lines dropped from the kept 4096 bytes are
        // still in the totals.
        CountLeftLines(m_buf.data(), static_cast<std::size_t>(n));
        m_strError.append(m_buf.data(), static_cast<std::size_t>(n));
        if (m_strError.size() > kKeptErrorBytes)
            m_strError.erase(0, m_strError.size() - kKeptErrorBytes);
    }
    return true;
}

// Joins the pieces of a line that arrive in separate reads. "Client 3 le" waits in m_strErrLine
// until "ft: 500 packages" and a break follow; the complete line then adds 1 to the lines and 500
// to the packages.
void CConsoleProcess::CountLeftLines(const char* p, std::size_t n)
{
    const char* const pEnd = p + n;
    while (p < pEnd) {
        const auto* pBreak =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(pEnd - p)));
        m_strErrLine.append(p, pBreak != nullptr ? pBreak : pEnd);
        if (pBreak == nullptr)
            return;
        const std::size_t nLeft = m_strErrLine.find(" left: ");
        // rfind with position 0 matches only at the start of the line, so other messages that
        // contain " left: " are not counted. The 7 added below is the length of " left: ", and
        // atoll stops at the first character after the number.
        if (m_strErrLine.rfind("Client ", 0) == 0 && nLeft != std::string::npos) {
            ++m_nLeftLines;
            m_nLeftPackages += std::atoll(m_strErrLine.c_str() + nLeft + 7);
        }
        m_strErrLine.clear();
        p = pBreak + 1;
    }
}

bool CConsoleProcess::Stop()
{
    ::kill(m_pid, SIGTERM);
    return WaitEnded();
}

// Keeps reading while the child shuts down, because a child blocked on a full pipe could not exit.
bool CConsoleProcess::WaitEnded()
{
    const auto tDeadline = Clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
    while ((m_fdOut >= 0 || m_fdErr >= 0) && Clock::now() < tDeadline)
        Drain(20);
    int nStatus = 0;
    // Standard output still open here means that the deadline passed. m_pid keeps its value then,
    // and the destructor kills the process.
    if (m_fdOut >= 0 || ::waitpid(m_pid, &nStatus, 0) != m_pid)
        return false;
    m_pid = -1;
    return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

// Reads until `done` holds; false when the console or the sender gave up first.
template <class Done>
bool ReadUntil(CConsoleProcess& console, CChildProcess& sender, int nTimeoutMs, Done done,
               Clock::time_point& tDone)
{
    const auto tDeadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    // The condition is tested before each read, and each read waits at most 5 ms, so the deadline
    // and an ended sender are noticed even when no output comes.
    while (!done() && Clock::now() < tDeadline) {
        // Only a sender that failed ends the wait. One that succeeded may be done long before the
        // console has written its last rows, so reading goes on.
        if (!console.Drain(5) || (sender.HasEnded() && !sender.Succeeded()))
            return false;
    }
    tDone = Clock::now();
    // Asked again because the loop also ends at the deadline, with rows still missing.
    return done();
}

}  // namespace

// Looks for the option in the program's own help text, so a build without recording can be told
// apart before a load is started.
bool ConsoleCanRecord()
{
    CChildProcess help;
    help.Start("tolvane", {"--help"});
    help.WaitEnded();
    return help.Output().find("--record") != std::string::npos;
}

// The console must be listening before anything connects, and the refused connections start ahead
// of the sender so that they accompany its flood. Any failure returns a timing whose bOk is false
// and whose dSeconds is 0, which PerSecond turns into a rate of 0.
BenchTiming RunConsoleUnderLoad(const BenchScenario& scenario,
                                const std::vector<std::string>& extraArgs, int nTimeoutMs,
                                int nRefusedPerSecond)
{
    BenchTiming timing;
    const std::uint16_t nPort = FindFreePort();
    CConsoleProcess console;
    const bool bRowsToNull = scenario.server == BenchServer::ConsoleToNull;
    if (!console.Start(nPort, extraArgs, scenario.nWorkers, bRowsToNull) ||
        !WaitForListener(nPort, kStopTimeoutMs)) {
        std::fprintf(stderr, "console %s: no server on port %u\n", scenario.pszName, nPort);
        return timing;
    }
    std::unique_ptr<CRefusedFlood> pRefused;
    if (nRefusedPerSecond > 0)
        pRefused = std::make_unique<CRefusedFlood>(nPort, nRefusedPerSecond);
    CChildProcess sender;
    sender.Start(SenderProgram(scenario), SenderArgs(scenario, nPort));
    Clock::time_point tDone;
    // Rows on /dev/null cannot be counted, so the packages named in the "left" lines stand in for
    // them. Such a line reports a client's whole total when it leaves, so the sum reaches
    // nPackages only after the last client with packages has left.
    const auto allRows = [&] {
        return (bRowsToNull ? console.LeftPackages() : console.Lines()) >= scenario.nPackages;
    };
    const bool bAllRows = ReadUntil(console, sender, nTimeoutMs, allRows, tDone);
    if (pRefused != nullptr)
        timing.nRefused = pRefused->Stop();
    // The sender's output and exit status exist only once it has ended, and stopping the console
    // first could cut connections that the sender still uses.
    sender.WaitEnded();
    const bool bStopped = console.Stop();
    timing.strSenderSummary = sender.Output();
    timing.bOk = bAllRows && bStopped && sender.Succeeded();
    if (!timing.bOk) {
        std::fprintf(stderr, "console %s: %lld of %lld rows (%lld clients left with %lld), %s; "
                             "sender: %s\nconsole's standard error ends: %s\n",
                     scenario.pszName, console.Lines(), scenario.nPackages, console.LeftLines(),
                     console.LeftPackages(),
                     bStopped ? "stopped" : "did not stop cleanly", sender.Output().c_str(),
                     console.ErrorText().c_str());
        return timing;
    }
    // Runs from the sender's "start:" line to the read that completed the rows, so neither
    // connecting nor the console's shutdown is included.
    timing.dSeconds = std::chrono::duration<double>(tDone - sender.FirstByteTime()).count();
    // Without counted rows the size stays 0 instead of dividing by zero. 5000000 bytes in 50000
    // rows give 100 bytes a line.
    if (console.Lines() > 0)
        timing.dLineBytes =
            static_cast<double>(console.OutBytes()) / static_cast<double>(console.Lines());
    return timing;
}

// Has a plain writer send as many lines of the console's mean size through the same reading code,
// which shows how fast the pipe and this reader can go at best.
BenchTiming RunPipeCeiling(const BenchScenario& scenario, double dLineBytes, int nTimeoutMs)
{
    BenchTiming timing;
    CConsoleProcess writer;
    // The writer takes whole bytes: a mean of 93.6 becomes 94, and a mean of 0 becomes 1, since
    // even an empty line has its break.
    const long long nLineBytes = std::max(1LL, std::llround(dLineBytes));
    if (!writer.StartProgram("tolvane-pipe-writer",
                             {std::to_string(scenario.nPackages), std::to_string(nLineBytes)}))
        return timing;
    const auto tDeadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (writer.Lines() < scenario.nPackages && Clock::now() < tDeadline) {
        if (!writer.Drain(5))
            break;
    }
    const Clock::time_point tDone = Clock::now();
    // When lines are missing, WaitEnded is skipped and the destructor kills the writer. tDone was
    // taken before this call, so the writer's exit is not timed.
    timing.bOk = writer.Lines() >= scenario.nPackages && writer.WaitEnded();
    // Counted from the first output instead of the spawn, which leaves out the time the writer
    // needs to start.
    timing.dSeconds = std::chrono::duration<double>(tDone - writer.FirstOutTime()).count();
    timing.dLineBytes = dLineBytes;
    return timing;
}
