// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: the front end's (the GUI thread or the console's main thread); it starts the run's
// thread and joins it. Takes no lock of the run's.

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Socket.h"
#include "platform/Wakeup.h"
#include "server/ServerThread.h"

// What Start gives: null, or the step that failed ("eventfd", "thread") and its error.
struct WorkerStartResult {
    const char* pszFailedStep = nullptr;
    int nError = 0;
};

// The worker run of a front end (the dialog or the console), one at a time: started on a
// listening socket, asked to stop, or abandoned when the front end goes away, and joined.
// After a stop request the worker ends within about kStopBound, whatever its clients do.
class WorkerRun {
public:
    static constexpr std::chrono::milliseconds kStopBound{kStopGraceMs};

    WorkerRun() = default;
    // Abandons and joins a run still going.
    ~WorkerRun();
    WorkerRun(const WorkerRun&) = delete;
    WorkerRun& operator=(const WorkerRun&) = delete;

    // Joins the run before, then starts the worker on `sockListen`; the worker closes it when
    // it ends. After a failure the socket is still the caller's. `parts` names the window
    // operations, sinks and timings, which outlive the run; its socket, flags and wake-up are
    // set here.
    WorkerStartResult Start(SOCKET sockListen, ServerThreadArgs parts);
    // Both return at once; the worker's stopped notification tells when it has ended.
    // Abandoned, the worker drops its clients at once.
    void RequestStop();
    void Abandon();
    void Join();
    bool IsStarted() const { return m_hThread.joinable(); }
    // What wakes the run's worker; others that hand it work signal it too.
    Wakeup& WakeUp() { return m_wakeup; }

private:
    // The worker started last; it stands for both the thread object and the handle.
    std::thread m_hThread;
    std::atomic<int> m_bExit{0};
    std::atomic<bool> m_bAbandon{false};
    Wakeup m_wakeup;
};
