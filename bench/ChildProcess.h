// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// A child process running one of the programs built next to this executable (a sender, or
// the server for a question). Its standard output is kept for the report; for a sender, the
// moment it began to send is the start of a timed run.
class CChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    CChildProcess() = default;
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // The program `pszName` next to this executable.
    static std::string ProgramPath(const char* pszName);

    // Spawns `pszProgram` with `args`; exits the benchmark when it cannot be started.
    void Start(const char* pszProgram, const std::vector<std::string>& args);
    // True once the child has ended; never blocks.
    bool HasEnded();
    // Blocks until the child has ended.
    void WaitEnded();
    bool Succeeded() const { return m_bEnded && m_nStatus == 0; }
    Clock::time_point StartTime() const { return m_tStart; }
    // When the sender began to send, all its connections made (its "start:" line, read once
    // it has ended); its spawn time when the line is missing.
    Clock::time_point FirstByteTime() const;
    Clock::time_point EndTime() const { return m_tEnd; }
    // The child's standard output, read once it has ended.
    const std::string& Output() const { return m_strOutput; }

private:
    void Reap(int nStatus);

    pid_t m_pid = -1;
    int m_fdOutput = -1;
    bool m_bEnded = false;
    int m_nStatus = -1;
    Clock::time_point m_tStart;
    Clock::time_point m_tEnd;
    std::string m_strOutput;
};
