// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

// The session store alone, fed as fast as it keeps everything: the producer waits while the
// queue is half full, so that nothing becomes a gap. Timed from the first package handed over
// until the store has committed the last and closed its file. Beside it, plain SQLite's own rate
// for the same rows with the same statement.
struct HistoryKeptResult {
    bool bOk = false;
    int nDataBytes = 0;
    long long nPackages = 0;
    double dPerSecond = 0;
    std::uint64_t nNotKept = 0;
    double dTarget = 0;
    double dPlainPerSecond = 0;  // the yardstick: plain SQLite with the same rows; 0: failed
};

HistoryKeptResult RunHistoryKept(int nDataBytes, long long nPackages, double dTarget);
void PrintHistoryKept(const HistoryKeptResult& result);
