// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class SessionReader;
struct SessionFilter;

// The packages that arrived in one time bucket: from nIndex * width on, for one width.
struct RateBucket {
    std::int64_t nIndex = 0;          // arrival_us / width
    std::uint64_t nConnection = 0;    // 0 when counted over every connection
    std::int64_t nPackages = 0;
    std::int64_t nBytes = 0;          // headers and announced data
    // With a value field: its sum over the nPackages that have it.
    double dValueSum = 0;
};

// Which packages a count takes in: those that arrived in [nFromUs, nToUs) with a seq in
// (nAfterSeq, nUpToSeq], and that the filter lets through.
struct RateQuery {
    std::int64_t nFromUs = 0;
    std::int64_t nToUs = INT64_MAX;
    std::int64_t nBucketUs = 1000;
    std::int64_t nAfterSeq = 0;
    std::int64_t nUpToSeq = INT64_MAX;
    bool bPerConnection = true;
    const SessionFilter* pFilter = nullptr;  // null: every package
    // Not empty: count only the packages that have this field of the layouts as a number,
    // and sum it.
    std::string valueField;
};

// The narrowest bucket from 1 ms to 1 h (in steps of 1, 2, 5 ...) that cuts `nSpanUs` into
// at most `nMaxBuckets`.
std::int64_t RateBucketUs(std::int64_t nSpanUs, int nMaxBuckets);

// Counts packages per time bucket in SQL, on the connection of the reader it is given, so
// that a graph never reads every row. The file keeps packages in the order they were handed
// over, which is their arrival order to within a little; a time range is therefore first
// narrowed to a range of seqs by a binary search, and only those rows are read.
class SessionRates {
public:
    // How far, at most, a package's arrival may be out of seq order for it still to be found.
    static constexpr std::int64_t kDisorderUs = 1000000;

    explicit SessionRates(SessionReader& reader) : m_reader(reader) {}

    // Appends the non-empty buckets in order of connection, then time. False with the
    // reason in LastError().
    bool Count(const RateQuery& query, std::vector<RateBucket>& buckets);
    // The arrivals of the first and the last package; false for an empty file.
    bool Span(std::int64_t& nFirstUs, std::int64_t& nLastUs);
    // The first seq (by the binary search) whose package arrived at `nUs` or later;
    // LastSeq() + 1 when none did.
    std::int64_t FirstSeqAt(std::int64_t nUs);
    // Every connection's sender, "address:port".
    std::map<std::uint64_t, std::string> Senders();
    // The arrival of package `nSeq`; INT64_MAX when there is none.
    std::int64_t ArrivalOf(std::int64_t nSeq);
    std::string LastError() const;

private:

    SessionReader& m_reader;
};
