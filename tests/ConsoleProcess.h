// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/ExpectRows.h"
#include "tests/support/FreePort.h"
#include "tests/support/TempDir.h"

// A wait status as an exit code, or -1000 less the signal that ended the process.
inline int ExitCode(int nStatus)
{
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1000 - WTERMSIG(nStatus);
}

extern char** environ;

// The real tolvane executable run in a folder of its own: standard output arrives through a
// pipe read by the test, standard error goes to the file "stderr.txt" in that folder. The
// child gets the test's environment without any display or platform plugin setting, plus
// `extraEnv` ("NAME=VALUE" entries).
class ConsoleProcess {
public:
    using Clock = std::chrono::steady_clock;

    // Standard error goes to a file of its own, or into the same pipe as standard output,
    // as `2>&1` in a shell does.
    enum class ErrorOutput { OwnFile, WithOutput };

    explicit ConsoleProcess(const std::vector<std::string>& args,
                            const std::vector<std::string>& extraEnv = {},
                            ErrorOutput errorOutput = ErrorOutput::OwnFile)
        : m_dir("tolvane-console"), m_bErrWithOut(errorOutput == ErrorOutput::WithOutput)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        m_nOut = fds[0];
        // Everything the child needs is built before the fork: the test may run other
        // threads, so the child makes no allocation before exec.
        std::vector<std::string> env = ChildEnvironment();
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> argv = Pointers(args, TOLVANE_EXE);
        std::vector<char*> envp = Pointers(env, nullptr);
        const std::string errPath = (m_dir / "stderr.txt").string();
        m_pid = ::fork();
        if (m_pid == 0)
            ExecChild(argv.data(), envp.data(), errPath.c_str(), fds[1]);
        ::close(fds[1]);
        ::fcntl(m_nOut, F_SETFL, O_NONBLOCK);
    }

    ~ConsoleProcess()
    {
        if (m_pid > 0 && !m_bExited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        CloseOutput();
    }

    const std::filesystem::path& Dir() const { return m_dir.Path(); }
    const std::string& Out() const { return m_out; }
    void Signal(int nSignal) { ::kill(m_pid, nSignal); }
    void CloseOutput()
    {
        if (m_nOut >= 0)
            ::close(m_nOut);
        m_nOut = -1;
    }

    // Whether the child's standard output pipe holds all it can take but `nRoom` bytes: the
    // child is then held in its write.
    // Standard output's pipe holds at least half its size and has not taken a byte more
    // for `quiet`: its writer is held in a write. A pipe is seen full short of its size,
    // by up to a part page for each write that went into it.
    bool OutPipeStalled(std::chrono::milliseconds quiet) const
    {
        const int nCapacity = ::fcntl(m_nOut, F_GETPIPE_SZ);
        int nQueued = -1;
        if (nCapacity <= 0 || ::ioctl(m_nOut, FIONREAD, &nQueued) != 0 || nQueued < nCapacity / 2)
            return false;
        const auto tUntil = Clock::now() + quiet;
        while (Clock::now() < tUntil) {
            int nNow = -1;
            if (::ioctl(m_nOut, FIONREAD, &nNow) != 0 || nNow != nQueued)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::string ReadFile(const char* pszName) const
    {
        std::ifstream in(m_dir / pszName, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string Err() const { return ReadFile("stderr.txt"); }

    // Reads standard output until `done` holds for what has arrived, the pipe ends, or
    // `limit` passes; returns whether `done` held. A slow reader reads at most `nChunk`
    // bytes at a time and pauses `pause` after each read.
    bool ReadOutUntil(const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds limit, std::size_t nChunk = 65536,
                      std::chrono::milliseconds pause = {})
    {
        const auto deadline = Clock::now() + limit;
        while (!done(m_out)) {
            if (!ReadSome(deadline, nChunk))
                return done(m_out);
            std::this_thread::sleep_for(pause);
        }
        return true;
    }
    bool ReadOutToEnd(std::chrono::milliseconds limit)
    {
        return ReadOutUntil([this](const std::string&) { return m_bOutEnded; }, limit);
    }
    std::vector<std::string> OutLines() const { return SplitLines(m_out); }

    bool WaitErrContains(const std::string& text, std::chrono::milliseconds limit) const
    {
        return WaitFor([&] { return Err().find(text) != std::string::npos; }, limit);
    }

    // The exit status as waitpid gives it, or -1 when the process has not ended in time.
    int WaitExit(std::chrono::milliseconds limit)
    {
        WaitFor([this] { return Reap(); }, limit);
        return m_bExited ? m_nStatus : -1;
    }
    bool Exited() { return Reap(); }

    static bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
    {
        const auto deadline = Clock::now() + limit;
        while (!condition()) {
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    static std::vector<std::string> ChildEnvironment()
    {
        std::vector<std::string> env;
        for (char** p = environ; *p != nullptr; ++p) {
            const std::string_view entry = *p;
            if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=") &&
                !entry.starts_with("QT_QPA_PLATFORM="))
                env.emplace_back(entry);
        }
        return env;
    }

    static std::vector<char*> Pointers(const std::vector<std::string>& texts, const char* pszFirst)
    {
        std::vector<char*> pointers;
        if (pszFirst != nullptr)
            pointers.push_back(const_cast<char*>(pszFirst));
        for (const std::string& text : texts)
            pointers.push_back(const_cast<char*>(text.c_str()));
        pointers.push_back(nullptr);
        return pointers;
    }

    // Runs in the forked child: only async-signal-safe calls until exec.
    [[noreturn]] void ExecChild(char** argv, char** envp, const char* pszErrPath, int nOutWrite)
    {
        const int nErr = m_bErrWithOut ? nOutWrite
                                       : ::open(pszErrPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::chdir(m_dir.Path().c_str()) != 0 || nErr < 0 || ::dup2(nOutWrite, 1) < 0 ||
            ::dup2(nErr, 2) < 0)
            ::_exit(127);
        ::execve(TOLVANE_EXE, argv, envp);
        ::_exit(127);
    }

    bool ReadSome(Clock::time_point deadline, std::size_t nChunk)
    {
        if (m_nOut < 0 || m_bOutEnded)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - Clock::now());
        pollfd fds{m_nOut, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fds, 1, static_cast<int>(left.count())) != 1)
            return false;
        std::string chunk(nChunk, '\0');
        const ssize_t n = ::read(m_nOut, chunk.data(), chunk.size());
        if (n <= 0) {
            m_bOutEnded = n == 0;
            return n < 0 && errno == EAGAIN;
        }
        m_out.append(chunk.data(), static_cast<std::size_t>(n));
        return true;
    }

    bool Reap()
    {
        if (!m_bExited && m_pid > 0 && ::waitpid(m_pid, &m_nStatus, WNOHANG) == m_pid)
            m_bExited = true;
        return m_bExited;
    }

    TempDir m_dir;
    bool m_bErrWithOut = false;
    pid_t m_pid = -1;
    int m_nOut = -1;
    std::string m_out;
    bool m_bOutEnded = false;
    bool m_bExited = false;
    int m_nStatus = 0;
};
