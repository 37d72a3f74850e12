// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/RunShared.h"

#include "server/CaptureSink.h"
#include "server/ConnectionEvents.h"
#include "server/WindowOps.h"

// Forwards calls to the front end's objects without the lock, except the failed-command notice,
// which takes it.
RunShared::RunShared(const ServerThreadArgs& args) : m_args(args), m_appender(*args.pOps)
{
    // The first row's interval is counted from the run's start.
    m_state.dwLastTick = GetTickCount();
}

bool RunShared::Capturing() const
{
    return m_args.pCapture != nullptr && m_args.pCapture->Recording();
}

int RunShared::GetCheck(int nId) const
{
    return m_args.pOps->GetCheck(nId);
}

int RunShared::ReceiveSize() const
{
    return m_args.pOps->ReceiveSize();
}

PreparedRows* RunShared::BeginRows(std::size_t nRows, std::size_t nBytes) const
{
    return m_args.pOps->BeginRows(nRows, nBytes);
}

void RunShared::TellCommandFailed(std::uint64_t nConnection, const char* pszWhy)
{
    // Tested before locking, so a run without events never makes the workers wait here.
    if (!HasEvents())
        return;
    const Locked lock(*this);
    Events(lock)->CommandFailed(nConnection, pszWhy);
}
