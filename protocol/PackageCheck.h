// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string_view>

// How a package's numbers compare with the package before it of its stream (the same
// connection, type and 16 tag bytes).
enum class CheckResult : std::uint8_t {
    None,    // not checked (a package read back from an older session file)
    First,   // the stream's first package
    Ok,      // the expected current number
    Repeat,  // the same current number as the package before
    Range,   // total > 0 and current 0 or above total; the stream is left as it was
    Total,   // the total changed; the stream starts again here
    Gap,     // current is ahead of the expected number
    Back,    // current went backwards
};

// "first", "ok", "repeat", "range", "total", "gap", "back"; "" for None.
const char* CheckResultText(CheckResult result);
// The result word back; false for anything else (None has no word).
bool ParseCheckResult(std::string_view text, CheckResult& result);

inline constexpr std::uint16_t kNoStream = 0xFFFF;

// What the check says of one package, and of the transfer it belongs to.
struct PackageCheck {
    CheckResult result = CheckResult::None;
    std::uint16_t nStream = kNoStream;  // its stream's slot on the connection, 0 to 4095
    std::uint32_t nMissing = 0;         // numbers skipped, for Gap
    // The transfer (1, 2, 3 ... on the connection; 0: in none), how many of its packages
    // have come with this one, and whether this one completed it.
    std::uint32_t nTransfer = 0;
    std::uint32_t nTransferReceived = 0;
    bool bTransferComplete = false;
};

// What the checks found over one connection.
struct CheckCounts {
    std::uint64_t nGaps = 0;
    std::uint64_t nMissing = 0;
    std::uint64_t nRepeats = 0;

    void Count(const PackageCheck& check)
    {
        nGaps += check.result == CheckResult::Gap;
        nMissing += check.nMissing;
        nRepeats += check.result == CheckResult::Repeat;
    }
};
