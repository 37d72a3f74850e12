// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: any; no lock.

#include <chrono>
#include <cstdint>

// Time as the run's threads count it: wall-clock microseconds for what is recorded, and the
// wrapping millisecond tick (GetTickCount) for deadlines.

inline std::int64_t WallClockUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Milliseconds left of `nSpanMs` begun at `dwStart`, over the wrapping tick.
inline int MsLeft(std::uint32_t dwStart, std::uint32_t nSpanMs, std::uint32_t dwNow)
{
    const std::uint32_t dwElapsed = dwNow - dwStart;
    return dwElapsed >= nSpanMs ? 0 : static_cast<int>(nSpanMs - dwElapsed);
}
