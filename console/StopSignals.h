// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: constructed on the main thread before any other starts; read by the front end.

// SIGINT, SIGTERM and SIGHUP (a closed terminal) as a readable descriptor (a signalfd)
// instead of handlers. Construct it before any thread starts: the signals are blocked in the
// calling thread, and every thread started later inherits the mask, so no thread is ever
// interrupted by them.
class CStopSignals {
public:
    CStopSignals();
    ~CStopSignals();
    CStopSignals(const CStopSignals&) = delete;
    CStopSignals& operator=(const CStopSignals&) = delete;

    int Fd() const { return m_fd; }
    // Takes one pending signal; returns its number, or 0 when none was pending.
    int Take();

private:
    int m_fd;
};
