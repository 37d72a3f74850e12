// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/WorkerRun.h"

#include <system_error>

WorkerRun::~WorkerRun()
{
    Abandon();
    Join();
}

WorkerStartResult WorkerRun::Start(SOCKET sockListen, ServerThreadArgs args)
{
    // Joined first, since clearing the exit flag under a running worker would withdraw its stop
    // request.
    Join();
    if (!m_wakeup.IsValid())
        return {"eventfd", m_wakeup.Error()};
    // A wake-up left over from the run before would end the new run's first wait at once.
    m_wakeup.Drain();
    m_bExit = 0;
    args.sockListen = sockListen;
    args.pbExit = &m_bExit;
    args.pbAbandon = &m_bAbandon;
    args.pWakeup = &m_wakeup;
    try {
        m_hThread = std::thread([args] { ServerThread(args); });
    } catch (const std::system_error& error) {
        return {"thread", error.code().value()};
    }
    return {};
}

void WorkerRun::RequestStop()
{
    // Set before the signal, so that the woken worker finds the flag up.
    m_bExit = 1;
    m_wakeup.Signal();
}

void WorkerRun::Abandon()
{
    if (!m_hThread.joinable())
        return;
    m_bAbandon = true;
    m_bExit = 1;
    m_wakeup.Signal();
}

void WorkerRun::Join()
{
    if (m_hThread.joinable())
        m_hThread.join();
}
