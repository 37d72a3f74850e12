// SPDX-License-Identifier: GPL-3.0-or-later
// Packages per time bucket, counted in the file that the real store wrote.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "session/SessionFilter.h"
#include "session/SessionRates.h"
#include "session/SessionReader.h"
#include "session/SessionStore.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPackages.h"

namespace {

constexpr std::int64_t kT = 1766300000000000;  // a whole second
constexpr std::int64_t kSecond = 1000000;
constexpr std::int64_t kHour = 3600 * kSecond;

// One package in the order handed over: its connection, arrival and data bytes.
struct Arrival {
    std::uint64_t nConnection;
    std::int64_t nArrivalUs;
    std::uint16_t nDataBytes;
};

// (bucket index, connection, packages, bytes)
using Bucket = std::tuple<std::int64_t, std::uint64_t, std::int64_t, std::int64_t>;

class SessionRatesTest : public ::testing::Test {
protected:
    void Write(const std::vector<Arrival>& arrivals, const std::string& layouts = "")
    {
        const std::string path = (m_dir / "session.sqlite").string();
        SessionStore store;
        ASSERT_TRUE(store.Start(path)) << store.LastError();
        if (!layouts.empty())
            store.LayoutsInEffect(layouts, 0);
        std::uint64_t nOpened = 0;
        for (const Arrival& a : arrivals) {
            for (; nOpened < a.nConnection; ++nOpened)
                store.Opened(nOpened + 1, PackageSender{0x7F000001, static_cast<std::uint16_t>(5001 + nOpened)}, kT);
            const std::vector<unsigned char> bytes = MakeCountingPackage("t", a.nDataBytes);
            PackageRecord record;
            record.nConnection = a.nConnection;
            record.nArrivalUs = a.nArrivalUs;
            record.pBytes = bytes.data();
            store.Package(record);
        }
        ASSERT_TRUE(store.Stop()) << store.LastError();
        ASSERT_TRUE(m_reader.Open(path)) << m_reader.LastError();
    }

    std::vector<Bucket> Count(const RateQuery& query)
    {
        std::vector<RateBucket> buckets;
        EXPECT_TRUE(m_rates.Count(query, buckets)) << m_rates.LastError();
        std::vector<Bucket> result;
        for (const RateBucket& b : buckets)
            result.emplace_back(b.nIndex, b.nConnection, b.nPackages, b.nBytes);
        return result;
    }

    static RateQuery Query(std::int64_t nBucketUs, bool bPerConnection = true)
    {
        RateQuery query;
        query.nBucketUs = nBucketUs;
        query.bPerConnection = bPerConnection;
        return query;
    }

    TempDir m_dir;
    SessionReader m_reader;
    SessionRates m_rates{m_reader};
};

}  // namespace

TEST(RateBucketUs, TheNarrowestStepThatFits)
{
    const struct {
        std::int64_t nSpanUs;
        int nMax;
        std::int64_t nExpected;
    } cases[] = {
        {0, 2000, 1000},                  // no span at all: the narrowest
        {kSecond, 2000, 1000},            // 1000 buckets of 1 ms
        {2 * kSecond + 1, 1000, 5000},    // just over 1000 of 2 ms
        {60 * kSecond, 1500, 50000},      // the newest minute
        {3 * kHour, 2000, 10 * kSecond},
        {5000 * kHour, 2000, kHour},      // more than 2000 hours: still 1 h
    };
    for (const auto& c : cases)
        EXPECT_EQ(RateBucketUs(c.nSpanUs, c.nMax), c.nExpected) << c.nSpanUs << " / " << c.nMax;
}

TEST_F(SessionRatesTest, AnEmptySessionHasNoBucketsAndNoSpan)
{
    Write({});
    EXPECT_TRUE(Count(Query(1000)).empty());
    std::int64_t nFirst = 0, nLast = 0;
    EXPECT_FALSE(m_rates.Span(nFirst, nLast));
    EXPECT_EQ(m_rates.FirstSeqAt(kT), 1);
}

TEST_F(SessionRatesTest, OnePackageIsOneBucketWithItsBytes)
{
    Write({{1, kT + 123456, 4}});
    EXPECT_EQ(Count(Query(1000)), (std::vector<Bucket>{{(kT + 123456) / 1000, 1, 1, 28}}));
    std::int64_t nFirst = 0, nLast = 0;
    ASSERT_TRUE(m_rates.Span(nFirst, nLast));
    EXPECT_EQ(nFirst, kT + 123456);
    EXPECT_EQ(nLast, kT + 123456);
    // The range's end is not in it.
    RateQuery before = Query(1000);
    before.nToUs = kT + 123456;
    EXPECT_TRUE(Count(before).empty());
    EXPECT_EQ(m_rates.Senders().at(1), "127.0.0.1:5001");
}

TEST_F(SessionRatesTest, AGapOfAnHourLeavesTheBucketsBetweenEmpty)
{
    Write({{1, kT, 10}, {1, kT + kSecond / 2, 10}, {2, kT + kHour + 5, 0}, {2, kT + kHour + 7, 1000}});
    EXPECT_EQ(Count(Query(kSecond, false)),
              (std::vector<Bucket>{{kT / kSecond, 0, 2, 68}, {kT / kSecond + 3600, 0, 2, 1048}}));
    // A range in the second hour reads only what is in it.
    RateQuery late = Query(kSecond);
    late.nFromUs = kT + kHour / 2;
    EXPECT_EQ(Count(late), (std::vector<Bucket>{{kT / kSecond + 3600, 2, 2, 1048}}));
    EXPECT_EQ(m_rates.FirstSeqAt(kT + kHour / 2), 3);
    EXPECT_EQ(m_rates.FirstSeqAt(kT + 2 * kHour), 5);
    // Only what came after seq 3, as a following graph asks.
    RateQuery newer = Query(kHour, false);
    newer.nAfterSeq = 3;
    EXPECT_EQ(Count(newer), (std::vector<Bucket>{{(kT + kHour) / kHour, 0, 1, 1024}}));
}

TEST_F(SessionRatesTest, SixtyThreeConnectionsEachHaveTheirLine)
{
    std::vector<Arrival> arrivals;
    for (std::uint64_t c = 1; c <= 63; ++c) {
        for (std::uint64_t n = 0; n < c; ++n)
            arrivals.push_back({c, kT + static_cast<std::int64_t>(c * 1000 + n), 2});
    }
    Write(arrivals);
    const std::vector<Bucket> perConnection = Count(Query(kSecond));
    ASSERT_EQ(perConnection.size(), 63u);
    for (std::uint64_t c = 1; c <= 63; ++c) {
        const auto n = static_cast<std::int64_t>(c);
        EXPECT_EQ(perConnection[c - 1], Bucket(kT / kSecond, c, n, 26 * n));
    }
    EXPECT_EQ(Count(Query(kSecond, false)), (std::vector<Bucket>{{kT / kSecond, 0, 2016, 2016 * 26}}));

    SessionFilter filter;
    FilterError error;
    ASSERT_TRUE(ParseSessionFilter("connection=5", filter, error));
    RateQuery filtered = Query(kSecond, false);
    filtered.pFilter = &filter;
    EXPECT_EQ(Count(filtered), (std::vector<Bucket>{{kT / kSecond, 0, 5, 130}}));
}

// A field's values summed per bucket over the packages that have it; a cut one has none.
TEST_F(SessionRatesTest, AFieldsValuesAreSummedWhereTheyAre)
{
    // The counting data 0, 1, 2, ...: a u16le at 1 reads 0x0201 = 513 when 3 bytes are kept.
    Write({{1, kT, 3}, {1, kT + 10, 3}, {2, kT + 20, 2}, {2, kT + kSecond, 5}},
          R"({"layouts": [{"when": {}, "fields": [{"name": "level", "at": 1, "as": "u16le", "scale": 0.5}]}]})");
    RateQuery query = Query(kSecond);
    query.valueField = "level";
    std::vector<RateBucket> buckets;
    ASSERT_TRUE(m_rates.Count(query, buckets)) << m_rates.LastError();
    ASSERT_EQ(buckets.size(), 2u);
    EXPECT_EQ(buckets[0].nConnection, 1u);
    EXPECT_EQ(buckets[0].nPackages, 2);
    EXPECT_DOUBLE_EQ(buckets[0].dValueSum, 2 * 256.5);
    EXPECT_EQ(buckets[1].nIndex, kT / kSecond + 1);  // connection 2's cut package has no value
    EXPECT_EQ(buckets[1].nPackages, 1);
    query.valueField = "nosuch";
    buckets.clear();
    ASSERT_TRUE(m_rates.Count(query, buckets));
    EXPECT_TRUE(buckets.empty());
}

// Packages handed over a little out of their arrival order are still counted where they
// arrived.
TEST_F(SessionRatesTest, APackageSlightlyOutOfOrderIsStillFound)
{
    Write({{1, kT + 2 * kSecond, 0}, {2, kT + kSecond + kSecond / 2, 0}, {1, kT + 3 * kSecond, 0}});
    RateQuery query = Query(kSecond);
    query.nFromUs = kT + kSecond;
    query.nToUs = kT + 2 * kSecond;
    EXPECT_EQ(Count(query), (std::vector<Bucket>{{kT / kSecond + 1, 2, 1, 24}}));
}
