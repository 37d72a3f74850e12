// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QTimer>

// A 10 ms timer on the GUI thread that records how late its worst tick came: a measure of
// how long the GUI thread stays busy between two turns of its event loop.
class CGuiTimerProbe {
public:
    static constexpr int kIntervalMs = 10;

    CGuiTimerProbe();
    void Start();
    void Stop();
    double WorstLatenessMs() const { return m_dWorstNs / 1e6; }

private:
    QTimer m_timer;
    QElapsedTimer m_elapsed;
    qint64 m_nLastNs = 0;
    double m_dWorstNs = 0;
};
