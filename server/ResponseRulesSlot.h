// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: set by the front end; read by the workers. Its own mutex, taken alone.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class ResponseRules;

// The rules the worker answers with, swapped by the window or the console while it runs.
// Empty means the 10 zero bytes for every package. The worker asks Changed once per pass,
// a load of one atomic, and takes the lock only when the rules were swapped.
class ResponseRulesSlot {
public:
    void Set(std::shared_ptr<const ResponseRules> pRules);
    std::shared_ptr<const ResponseRules> Get() const;
    // Whether Set was called since `nSeen`, which it then updates.
    bool Changed(std::uint64_t& nSeen) const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const ResponseRules> m_pRules;
    std::atomic<std::uint64_t> m_nGeneration{0};
};
