// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "session/SessionFilter.h"

class SessionRates;

// The graph's counts per connection and bucket over a stretch of time that follows the view.
// A new view reads only what the counts do not hold yet: the stretch it adds at either end,
// and the packages kept since; a new bucket width starts afresh. GUI thread.
class CRateCounts {
public:
    struct Counts {
        std::int64_t nPackages = 0;
        std::int64_t nBytes = 0;
        double dValueSum = 0;  // with a value field
    };
    using Line = std::map<std::int64_t, Counts>;  // by bucket index (arrival_us / width)

    explicit CRateCounts(SessionRates& rates) : m_rates(rates) {}

    // Forgets everything; from now on one line per connection, or one line (connection 0),
    // of what `filter` lets through; with `valueField` the packages that have that field,
    // and its sum.
    void Reset(bool bPerConnection, const SessionFilter& filter = {}, const std::string& valueField = {});
    // Holds every kept package that arrived in [nFromUs, nToUs), in buckets of `nBucketUs`.
    // False with the reason in LastError().
    bool Cover(std::int64_t nFromUs, std::int64_t nToUs, std::int64_t nBucketUs, std::int64_t nLastSeq);

    const std::map<std::uint64_t, Line>& Lines() const { return m_lines; }
    std::int64_t BucketUs() const { return m_nBucketUs; }
    bool PerConnection() const { return m_bPerConnection; }
    const std::string& LastError() const { return m_lastError; }

private:
    bool Add(std::int64_t nFromUs, std::int64_t nToUs, std::int64_t nAfterSeq, std::int64_t nUpToSeq);
    void Trim(std::int64_t nFromUs, std::int64_t nToUs);

    SessionRates& m_rates;
    bool m_bPerConnection = true;
    SessionFilter m_filter;
    std::string m_valueField;
    std::map<std::uint64_t, Line> m_lines;
    std::int64_t m_nBucketUs = 0;  // 0: nothing counted
    // What the lines hold: the packages up to this seq that arrived in [from, to).
    std::int64_t m_nCoveredFromUs = 0;
    std::int64_t m_nCoveredToUs = 0;
    std::int64_t m_nCountedSeq = 0;
    std::string m_lastError;
};
