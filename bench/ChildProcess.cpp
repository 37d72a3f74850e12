// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/ChildProcess.h"

#include "bench/CpuList.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

CChildProcess::~CChildProcess()
{
    // WaitEnded after the kill collects the exit status, so no zombie stays behind. It also reads
    // the pipe through Reap, which is why the descriptor is closed last.
    if (m_pid > 0 && !m_bEnded) {
        ::kill(m_pid, SIGKILL);
        WaitEnded();
    }
    if (m_fdOutput >= 0)
        ::close(m_fdOutput);
}

std::string CChildProcess::ProgramPath(const char* pszName)
{
    char szExe[PATH_MAX] = {};
    // readlink writes no terminating zero, so the length comes from its result.
    const ssize_t n = ::readlink("/proc/self/exe", szExe, sizeof szExe - 1);
    std::string strDir = n > 0 ? std::string(szExe, static_cast<std::size_t>(n)) : std::string();
    // Keeps everything up to the last slash: "/opt/bin/bench" becomes "/opt/bin/". Without a
    // slash, npos + 1 wraps to 0 and the string is emptied.
    strDir.erase(strDir.find_last_of('/') + 1);
    return strDir + pszName;
}

void CChildProcess::Start(const char* pszProgram, const std::vector<std::string>& args)
{
    const std::string strPath = ProgramPath(pszProgram);
    // These pointers borrow from strPath and args, which must stay unchanged until the spawn
    // returns.
    std::vector<char*> argv{const_cast<char*>(strPath.c_str())};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    int fdPipe[2];
    if (::pipe(fdPipe) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fdPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fdPipe[0]);
    m_tStart = Clock::now();
    int nError = 0;
    {
        const CSenderCpus senderCpus;
        nError = posix_spawn(&m_pid, strPath.c_str(), &actions, nullptr, argv.data(), environ);
    }
    // The parent's write end is closed next; while it stayed open, the read loop in Reap would
    // never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fdPipe[1]);
    m_fdOutput = fdPipe[0];
    if (nError != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", strPath.c_str(), std::strerror(nError));
        std::exit(1);
    }
}

bool CChildProcess::HasEnded()
{
    int nStatus = 0;
    if (!m_bEnded && ::waitpid(m_pid, &nStatus, WNOHANG) == m_pid)
        Reap(nStatus);
    return m_bEnded;
}

// The pipe is read only after the exit, so the child's output must fit in the pipe's buffer; a
// child that writes more blocks and never ends.
void CChildProcess::WaitEnded()
{
    int nStatus = 0;
    if (!m_bEnded && ::waitpid(m_pid, &nStatus, 0) == m_pid)
        Reap(nStatus);
}

// The summary is a line or two, so it is still in the pipe when the child has ended.
void CChildProcess::Reap(int nStatus)
{
    m_tEnd = Clock::now();
    m_bEnded = true;
    // A child killed by a signal gets 128 plus its number, so SIGKILL gives 137 and Succeeded is
    // false.
    m_nStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
    char szChunk[4096];
    ssize_t n;
    while ((n = ::read(m_fdOutput, szChunk, sizeof szChunk)) > 0)
        m_strOutput.append(szChunk, static_cast<std::size_t>(n));
}

CChildProcess::Clock::time_point CChildProcess::FirstByteTime() const
{
    static constexpr char kPrefix[] = "start: ";
    const std::size_t nAt = m_strOutput.find(kPrefix);
    if (nAt == std::string::npos)
        return m_tStart;
    // sizeof counts the terminating zero, so 8 - 1 = 7 characters are skipped.
    const long long nNs = std::strtoll(m_strOutput.c_str() + nAt + sizeof kPrefix - 1, nullptr, 10);
    // On Linux the steady clock is the same for all processes, so the child's reading can be
    // compared with times taken here.
    return Clock::time_point(std::chrono::nanoseconds(nNs));
}
