// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/SessionRates.h"

#include <algorithm>
#include <iterator>

#include "protocol/PackageHeader.h"
#include "session/SessionFilter.h"
#include "session/SessionReader.h"

namespace {

// Counts packages, bytes or a field's values per time bucket for a graph. RateBucketUs picks a
// round bucket width for a span; Count then narrows the request to a range of package numbers,
// found by binary search over arrival times, and lets SQL group what lies within it. The search
// spares a scan of the whole table, while exact time limits stay in the SQL. Queries go through
// the shared reader.
constexpr std::int64_t kMs = 1000;
constexpr std::int64_t kBucketSteps[] = {
    1 * kMs,         2 * kMs,         5 * kMs,         10 * kMs,        20 * kMs,
    50 * kMs,        100 * kMs,       200 * kMs,       500 * kMs,       1000 * kMs,
    2000 * kMs,      5000 * kMs,      10000 * kMs,     15000 * kMs,     30000 * kMs,
    60000 * kMs,     120000 * kMs,    300000 * kMs,    600000 * kMs,    900000 * kMs,
    1800000 * kMs,   3600000 * kMs};

}  // namespace

// Takes the smallest step that covers the span, rounded up, in at most `nMaxBuckets`. For 10 s and
// 100 buckets, 50 ms would need 200, so it returns 100 ms. A span too long for every step gets the
// last one, an hour.
std::int64_t RateBucketUs(std::int64_t nSpanUs, int nMaxBuckets)
{
    const std::int64_t nMax = std::max(1, nMaxBuckets);
    for (std::int64_t nStep : kBucketSteps) {
        if ((nSpanUs + nStep - 1) / nStep <= nMax)
            return nStep;
    }
    return *std::prev(std::end(kBucketSteps));
}

std::int64_t SessionRates::ArrivalOf(std::int64_t nSeq)
{
    SqliteStatement stmt(m_reader.BeginQuery(), "SELECT arrival_us FROM packages WHERE seq = ?");
    stmt.Bind(1, nSeq);
    // A missing package counts as later than any time, which sends the search in FirstSeqAt to
    // lower numbers.
    return stmt.Step() ? stmt.Int(0) : INT64_MAX;
}

// Halves the range 1 to LastSeq() + 1, so a million packages take about 20 lookups. The result is
// LastSeq() + 1 when all came earlier, and 1 for an empty session.
std::int64_t SessionRates::FirstSeqAt(std::int64_t nUs)
{
    std::int64_t nLow = 1;
    std::int64_t nHigh = m_reader.LastSeq() + 1;
    while (nLow < nHigh) {
        const std::int64_t nMid = nLow + (nHigh - nLow) / 2;
        if (ArrivalOf(nMid) < nUs)
            nLow = nMid + 1;
        else
            nHigh = nMid;
    }
    return nLow;
}

bool SessionRates::Span(std::int64_t& nFirstUs, std::int64_t& nLastUs)
{
    const std::int64_t nLastSeq = m_reader.LastSeq();
    if (nLastSeq == 0)
        return false;
    nFirstUs = ArrivalOf(1);
    nLastUs = ArrivalOf(nLastSeq);
    return nFirstUs != INT64_MAX && nLastUs != INT64_MAX;
}

bool SessionRates::Count(const RateQuery& query, std::vector<RateBucket>& buckets)
{
    // Saturating, for the open ends of a range.
    const auto minus = [](std::int64_t n, std::int64_t d) { return n < INT64_MIN + d ? INT64_MIN : n - d; };
    const auto plus = [](std::int64_t n, std::int64_t d) { return n > INT64_MAX - d ? INT64_MAX : n + d; };
    // Arrival times need not rise strictly with the numbers, so the range is widened by
    // kDisorderUs at both ends; the arrival_us conditions in the SQL then cut it exactly.
    const std::int64_t nFirstSeq = std::max(query.nAfterSeq + 1, FirstSeqAt(minus(query.nFromUs, kDisorderUs)));
    const std::int64_t nEndSeq = query.nToUs == INT64_MAX ? INT64_MAX : FirstSeqAt(plus(query.nToUs, kDisorderUs));
    const std::int64_t nLastSeq = std::min(query.nUpToSeq, nEndSeq == INT64_MAX ? INT64_MAX : nEndSeq - 1);
    // Nothing to count is a success and leaves `buckets` as it was.
    if (nFirstSeq > nLastSeq || query.nBucketUs <= 0 || query.nFromUs >= query.nToUs)
        return true;
    const char* pszConnection = query.bPerConnection ? "p.connection" : "0";
    // The `?`s are numbered, so that the filter's own come after them.
    const bool bValues = !query.valueField.empty();
    const std::string value = std::string(kValueFunction) + "(?6, p.arrival_us, p.type, p.tag, p.data, p.connection)";
    // Both forms return the same five columns, so one loop reads them. Integer division gives the
    // bucket: arrival 2,500,000 with a width of 1,000,000 falls into bucket 2. total() yields 0.0
    // where sum() would yield NULL.
    std::string sql = std::string("SELECT p.arrival_us / ?1 AS bucket, ") + pszConnection + " AS conn, " +
                      (bValues ? "count(" + value + "), 0, total(" + value + ")"
                                : std::string("count(*), sum(p.data_length), 0")) +
                      " FROM packages p WHERE p.seq BETWEEN ?2 AND ?3 AND p.arrival_us >= ?4 AND p.arrival_us < ?5";
    if (query.pFilter != nullptr && !query.pFilter->IsEmpty())
        sql += " AND (" + query.pFilter->where + ")";
    sql += " GROUP BY conn, bucket ORDER BY conn, bucket";
    SqliteStatement stmt;
    if (!stmt.Prepare(m_reader.BeginQuery(query.pFilter), sql.c_str()))
        return false;
    stmt.Bind(1, query.nBucketUs);
    stmt.Bind(2, nFirstSeq);
    stmt.Bind(3, nLastSeq);
    stmt.Bind(4, query.nFromUs);
    stmt.Bind(5, query.nToUs);
    if (bValues)
        stmt.BindText(6, query.valueField);
    // A plain `?` takes the number after the highest one used so far, so the filter starts at 7
    // when the field name holds ?6, and at 6 otherwise.
    if (query.pFilter != nullptr)
        SessionReader::BindFilter(stmt, *query.pFilter, bValues ? 7 : 6);
    while (stmt.Step()) {
        const std::int64_t nPackages = stmt.Int(2);
        // Happens with a value field, when no package in the bucket has a number for it.
        if (nPackages == 0)
            continue;
        buckets.push_back({stmt.Int(0), static_cast<std::uint64_t>(stmt.Int(1)), nPackages,
                           nPackages * static_cast<std::int64_t>(kHeaderSize) + stmt.Int(3), stmt.Real(4)});
    }
    // Step() also ends the loop on an error; buckets added before it stay in the vector.
    return !stmt.Failed();
}

std::map<std::uint64_t, std::string> SessionRates::Senders()
{
    std::map<std::uint64_t, std::string> senders;
    SqliteStatement stmt(m_reader.BeginQuery(), "SELECT connection, sender FROM connections");
    while (stmt.IsValid() && stmt.Step())
        senders[static_cast<std::uint64_t>(stmt.Int(0))] = std::string(stmt.Text(1));
    return senders;
}

std::string SessionRates::LastError() const
{
    return m_reader.LastError();
}
