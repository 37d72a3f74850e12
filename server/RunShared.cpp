// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/RunShared.h"

#include "server/ConnectionEvents.h"
#include "server/WindowOps.h"

RunShared::RunShared(const ServerThreadArgs& args) : m_args(args), m_appender(*args.pOps)
{
    m_state.dwLastTick = GetTickCount();
}

int RunShared::GetCheck(int nId) const
{
    return m_args.pOps->GetCheck(nId);
}

bool RunShared::MeasuresDataCells() const
{
    return m_args.pOps->MeasuresDataCells();
}

int RunShared::MeasureDataCell(const unsigned char* pPackage) const
{
    return m_args.pOps->MeasureDataCell(pPackage);
}

void RunShared::TellCommandFailed(std::uint64_t nConnection, const char* pszWhy)
{
    if (!HasEvents())
        return;
    const Locked lock(*this);
    Events(lock)->CommandFailed(nConnection, pszWhy);
}
