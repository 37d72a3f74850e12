// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/RateCounts.h"

#include <algorithm>
#include <vector>

#include "session/SessionRates.h"

namespace {

// Keeps running package counts per connection and bucket, and asks SessionRates for just the part
// of a view that is missing. Cover rounds the view out to whole buckets, has Add read the missing
// stretches of time and the newer seqs, then lets Trim drop what lies far from the view. Add sums
// into m_lines, so the ranges passed to it must not overlap. Each division here is by the bucket
// width, which must be above zero.
std::int64_t FloorTo(std::int64_t n, std::int64_t nStep)
{
    return n / nStep * nStep;
}

// A value already on an edge stays: with a step of 1000, 2000 gives 2000 and 2001 gives 3000.
std::int64_t CeilTo(std::int64_t n, std::int64_t nStep)
{
    return (n + nStep - 1) / nStep * nStep;
}

}  // namespace

void CRateCounts::Reset(bool bPerConnection, const SessionFilter& filter, const std::string& valueField)
{
    m_bPerConnection = bPerConnection;
    m_filter = filter;
    m_valueField = valueField;
    m_lines.clear();
    // No usable width equals 0, so the next Cover starts over before it reads the old range or
    // seq.
    m_nBucketUs = 0;
}

bool CRateCounts::Cover(std::int64_t nFromUs, std::int64_t nToUs, std::int64_t nBucketUs,
                        std::int64_t nLastSeq)
{
    const std::int64_t nFrom = FloorTo(std::max<std::int64_t>(nFromUs, 0), nBucketUs);
    const std::int64_t nTo = CeilTo(std::max(nToUs, nFrom + 1), nBucketUs);
    if (nBucketUs != m_nBucketUs || nTo <= m_nCoveredFromUs || nFrom >= m_nCoveredToUs) {
        m_lines.clear();
        m_nBucketUs = nBucketUs;
        m_nCoveredFromUs = nFrom;
        m_nCoveredToUs = nTo;
        m_nCountedSeq = nLastSeq;
        return Add(nFrom, nTo, 0, nLastSeq);
    }
    bool bOk = true;
    if (nFrom < m_nCoveredFromUs) {
        // Stops at m_nCountedSeq, since newer packages are added below over the whole widened
        // range and would count twice. With [10 s, 20 s) held up to seq 500, a view from 5 s up to
        // seq 600 reads [5 s, 10 s) to 500 here, and seqs 501 to 600 from 5 s on below.
        bOk = Add(nFrom, m_nCoveredFromUs, 0, m_nCountedSeq) && bOk;
        m_nCoveredFromUs = nFrom;
    }
    if (nTo > m_nCoveredToUs) {
        // A following view moves on into time that no counted package can have reached.
        const std::int64_t nNewest = m_nCountedSeq > 0 ? m_rates.ArrivalOf(m_nCountedSeq) : INT64_MAX;
        // With nothing counted yet there is nothing to read; testing INT64_MAX first also keeps
        // the sum from overflowing.
        if (nNewest != INT64_MAX && m_nCoveredToUs <= nNewest + SessionRates::kDisorderUs)
            bOk = Add(m_nCoveredToUs, nTo, 0, m_nCountedSeq) && bOk;
        m_nCoveredToUs = nTo;
    }
    if (nLastSeq > m_nCountedSeq) {
        bOk = Add(m_nCoveredFromUs, m_nCoveredToUs, m_nCountedSeq, nLastSeq) && bOk;
        m_nCountedSeq = nLastSeq;
    }
    Trim(nFrom, nTo);
    return bOk;
}

bool CRateCounts::Add(std::int64_t nFromUs, std::int64_t nToUs, std::int64_t nAfterSeq,
                      std::int64_t nUpToSeq)
{
    RateQuery query;
    query.nFromUs = nFromUs;
    query.nToUs = nToUs;
    query.nBucketUs = m_nBucketUs;
    query.nAfterSeq = nAfterSeq;
    query.nUpToSeq = nUpToSeq;
    query.bPerConnection = m_bPerConnection;
    query.pFilter = &m_filter;
    query.valueField = m_valueField;
    std::vector<RateBucket> buckets;
    if (!m_rates.Count(query, buckets)) {
        m_lastError = m_rates.LastError();
        return false;
    }
    for (const RateBucket& bucket : buckets) {
        Counts& counts = m_lines[bucket.nConnection][bucket.nIndex];
        counts.nPackages += bucket.nPackages;
        counts.nBytes += bucket.nBytes;
        counts.dValueSum += bucket.dValueSum;
    }
    return true;
}

// Keeps a view's width on either side, for the next pan, and lets the rest go.
void CRateCounts::Trim(std::int64_t nFromUs, std::int64_t nToUs)
{
    const std::int64_t nSpan = nToUs - nFromUs;
    const std::int64_t nKeepFrom = FloorTo(std::max<std::int64_t>(nFromUs - nSpan, 0), m_nBucketUs);
    const std::int64_t nKeepTo = CeilTo(nToUs + nSpan, m_nBucketUs);
    if (m_nCoveredFromUs >= nKeepFrom && m_nCoveredToUs <= nKeepTo)
        return;
    // The range may only shrink here, or it would claim time never read. A view of [100 s, 110 s)
    // keeps at most [90 s, 120 s).
    m_nCoveredFromUs = std::max(m_nCoveredFromUs, nKeepFrom);
    m_nCoveredToUs = std::min(m_nCoveredToUs, nKeepTo);
    for (auto it = m_lines.begin(); it != m_lines.end();) {
        Line& line = it->second;
        // Both edges are multiples of the width, so the divisions give exact bucket indexes and no
        // bucket is cut in half.
        line.erase(line.begin(), line.lower_bound(m_nCoveredFromUs / m_nBucketUs));
        line.erase(line.lower_bound(m_nCoveredToUs / m_nBucketUs), line.end());
        it = line.empty() ? m_lines.erase(it) : std::next(it);
    }
}
