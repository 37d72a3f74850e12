// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: used by the run's acceptor thread only; no lock.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "protocol/PackageRecord.h"

// Decides which refusals by the allow-list reach Error.log: at most one entry a second for
// each address, the refusals in between counted in its next entry, so that a flood of
// refused connections cannot flood the log.
class RefusalLog {
public:
    static constexpr std::uint32_t kIntervalMs = 1000;

    // The entry's text for a refusal of `peer` at `nNowMs` (a monotonic clock), or "" when it
    // is only counted for the address's next entry.
    std::string Refused(const PackageSender& peer, std::uint64_t nNowMs);

private:
    struct Entry {
        std::uint64_t nLoggedMs = 0;
        std::uint64_t nCounted = 0;  // refusals since that entry, not logged yet
    };
    void Forget(std::uint64_t nNowMs);

    std::unordered_map<std::string, Entry> m_byAddress;
};
