// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/GuiTimerProbe.h"

#include <algorithm>

// Keeps the largest excess of a gap between ticks over the interval: ticks 37 ms apart count as 27
// ms late. Start clears the last result, and Stop leaves it to be read.
CGuiTimerProbe::CGuiTimerProbe()
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kIntervalMs);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        const qint64 nNowNs = m_elapsed.nsecsElapsed();
        const double dLateNs = static_cast<double>(nNowNs - m_nLastNs) - kIntervalMs * 1e6;
        m_dWorstNs = std::max(m_dWorstNs, dLateNs);
        m_nLastNs = nNowNs;
    });
}

void CGuiTimerProbe::Start()
{
    m_dWorstNs = 0;
    m_elapsed.start();
    m_nLastNs = 0;
    m_timer.start();
}

void CGuiTimerProbe::Stop()
{
    m_timer.stop();
}
