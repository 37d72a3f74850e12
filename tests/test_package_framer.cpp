// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "protocol/PackageFramer.h"
#include "server/PackageRowAppender.h"
#include "tests/RecordingWindowOps.h"
#include "tests/support/TestPackages.h"

namespace {

using Stream = std::vector<unsigned char>;

Stream Bytes(std::size_t n)
{
    Stream data(n);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    return data;
}

Stream Joined(std::initializer_list<Stream> parts)
{
    Stream all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::wstring HexGroups(const Stream& data, std::size_t nShown)
{
    std::wstring text;
    for (std::size_t i = 0; i < nShown; ++i) {
        wchar_t szTemp[5];
        std::swprintf(szTemp, 5, L"<%02X>", data[i]);
        text += szTemp;
    }
    return text;
}

// Feeds `stream` to `framer` in chunks of `nChunk` bytes, as receives would bring it, and
// appends a row for every package. Each chunk must complete exactly the packages that
// CountCompleted said it would.
class ChunkFeeder {
public:
    explicit ChunkFeeder(PackageFramer& framer) : m_framer(framer), m_appender(m_ops) {}

    void Feed(const Stream& stream, std::size_t nChunk)
    {
        for (std::size_t nPos = 0; nPos < stream.size(); nPos += nChunk) {
            const std::size_t nSize = std::min(nChunk, stream.size() - nPos);
            const int nPredicted = m_framer.CountCompleted(stream.data() + nPos, nSize);
            int nDone = 0;
            m_framer.Feed(stream.data() + nPos, nSize, [&](const unsigned char* pBytes) {
                ++nDone;
                PackageRecord record;
                record.nPackageIndex = ++m_nIndex;
                record.pBytes = pBytes;
                m_appender.Append(record);
            });
            EXPECT_EQ(nDone, nPredicted) << "chunk at " << nPos;
        }
    }
    std::vector<std::vector<std::wstring>> Rows() const
    {
        return RecordingWindowOps::Table(m_ops.Snapshot());
    }

private:
    PackageFramer& m_framer;
    RecordingWindowOps m_ops;
    PackageRowAppender m_appender;
    int m_nIndex = 0;
};

// Three packages (no data, 1500 announced and sent, 5 bytes) through every kind of split:
// each package whole, the oversized one with its first 1000 bytes, the next framed right.
TEST(PackageFramer, WholePackagesHoweverTheStreamIsSplit)
{
    const Stream big = Bytes(1500), small = Bytes(5);
    const Stream stream = Joined({MakePackage(1, "empty", 1, 1, {}), MakePackage(2, "big", 2, 1, big),
                                  MakePackage(3, "small", 2, 2, small)});
    for (std::size_t nChunk : {1, 5, 23, 24, 25, 999, 1024, 1525, 1 << 16}) {
        SCOPED_TRACE(nChunk);
        PackageFramer framer;
        ChunkFeeder feeder(framer);
        feeder.Feed(stream, nChunk);
        EXPECT_FALSE(framer.InPackage());
        const auto rows = feeder.Rows();
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0], (std::vector<std::wstring>{L"1", L"1", L"24", L"empty", L"1", L"1",
                                                       L"0", L""}));
        EXPECT_EQ(rows[1], (std::vector<std::wstring>{L"2", L"2", L"1524", L"big", L"2", L"1",
                                                       L"1500", HexGroups(big, 1000) + L"..."}));
        EXPECT_EQ(rows[2], (std::vector<std::wstring>{L"3", L"3", L"29", L"small", L"2", L"2",
                                                       L"5", HexGroups(small, 5)}));
    }
}

// A stream that stops inside a package, at any part of it, leaves that package unfinished
// and gives no row for it; one that stops at a boundary leaves nothing unfinished.
TEST(PackageFramer, StreamEndingInsideAPackage)
{
    const Stream first = MakePackage(9, "first", 1, 1, Bytes(3));
    const Stream package = MakePackage(1, "t", 1, 1, Bytes(1200));
    for (std::size_t nCut : {std::size_t{0}, std::size_t{1}, std::size_t{22}, std::size_t{23},
                             std::size_t{24}, std::size_t{500}, std::size_t{1024},
                             std::size_t{1100}, package.size() - 1}) {
        SCOPED_TRACE(nCut);
        Stream stream = first;
        stream.insert(stream.end(), package.begin(), package.begin() + static_cast<long>(nCut));
        for (std::size_t nChunk : {std::size_t{7}, stream.size()}) {
            PackageFramer framer;
            ChunkFeeder feeder(framer);
            feeder.Feed(stream, nChunk);
            EXPECT_EQ(framer.InPackage(), nCut > 0);
            ASSERT_EQ(feeder.Rows().size(), 1u);
            EXPECT_EQ(feeder.Rows()[0][3], L"first");
        }
    }
}

// What lies whole in a chunk is handed over where it lies; only the package that straddles
// is copied.
TEST(PackageFramer, WholePackagesAreNotCopied)
{
    const Stream a = MakePackage(1, "a", 1, 1, Bytes(3)), b = MakePackage(2, "b", 1, 1, Bytes(4));
    const Stream chunk = Joined({a, b, Stream(a.begin(), a.begin() + 10)});
    PackageFramer framer;
    std::vector<const unsigned char*> places;
    framer.Feed(chunk.data(), chunk.size(), [&](const unsigned char* p) { places.push_back(p); });
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(places[0], chunk.data());
    EXPECT_EQ(places[1], chunk.data() + a.size());

    const Stream rest(a.begin() + 10, a.end());
    Stream whole;
    framer.Feed(rest.data(), rest.size(), [&](const unsigned char* p) {
        whole.assign(p, p + a.size());
        EXPECT_FALSE(p >= rest.data() && p < rest.data() + rest.size());
    });
    EXPECT_EQ(whole, a);
}

// After Reset the unfinished package is forgotten and the next bytes begin a package.
TEST(PackageFramer, ResetForgetsTheUnfinishedPackage)
{
    const Stream half = MakePackage(1, "half", 1, 1, Bytes(40), 80);
    const Stream next = MakePackage(2, "next", 1, 1, Bytes(2));
    PackageFramer framer;
    ChunkFeeder feeder(framer);
    feeder.Feed(half, half.size());
    ASSERT_TRUE(framer.InPackage());
    framer.Reset();
    EXPECT_FALSE(framer.InPackage());
    feeder.Feed(next, 3);
    ASSERT_EQ(feeder.Rows().size(), 1u);
    EXPECT_EQ(feeder.Rows()[0][3], L"next");
}

}  // namespace
