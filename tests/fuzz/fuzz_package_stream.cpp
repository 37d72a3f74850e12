// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds one client's byte stream through the package framer in chunks, as receives would
// bring it, and the row appender the way the worker does, and checks every row against an
// independent reading of the same bytes.
//
// Input: byte 0 picks the largest chunk (0 = no limit), byte 1 seeds the chunk sizes below
// it (0 = always the largest); the rest is the stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/WindowOps.h"
#include "protocol/PackageHeader.h"
#include "protocol/RowTexts.h"
#include "protocol/PackageFramer.h"
#include "server/PackageRowAppender.h"

namespace {

void Require(bool bOk, const char* pszWhat)
{
    if (!bOk) {
        std::fprintf(stderr, "fuzz_package_stream: %s\n", pszWhat);
        std::abort();
    }
}

// Keeps the texts of the row being appended and checks the table calls stay in range.
class RowCheckOps : public WindowOps {
public:
    std::array<std::wstring, kColumnCount> cells;
    wchar_t pTempBuf[kTextBufSize];
    int nRows = 0;

    void SetWindowText(int, std::wstring_view) override {}
    void AppendPackageRow(const PackageRecord& record, const PackageRowPlace& place) override
    {
        Require(!place.bDropOldest || nRows == 251, "the oldest row dropped too early");
        nRows += place.bDropOldest ? 0 : 1;
        Require(nRows <= 251, "more rows than the table holds");
        for (int nColumn = 0; nColumn < kColumnCount; ++nColumn) {
            const std::size_t nLen = RenderRecordCell(pTempBuf, nColumn, record);
            Require(nLen < kTextBufSize, "cell text longer than its buffer");
            cells[static_cast<std::size_t>(nColumn)].assign(pTempBuf, nLen);
        }
    }
    void SetClientCount(int) override {}
    int GetCheck(int) override { return 0; }
    void PostServerStopped() override {}
};

std::uint16_t Le16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::wstring Decimal(long value)
{
    return std::to_wstring(value);
}

// The row a package starting at `p` must give, worked out here without the protocol code.
std::array<std::wstring, kColumnCount> ExpectedRow(const unsigned char* p, int nPackageIndex)
{
    const std::size_t nData = Le16(p + 22);
    std::array<std::wstring, kColumnCount> row = {
        Decimal(nPackageIndex), Decimal(Le16(p)),      Decimal(static_cast<long>(nData) + 24),
        L"",                    Decimal(Le16(p + 18)), Decimal(Le16(p + 20)),
        Decimal(static_cast<long>(nData)), L""};
    for (std::size_t i = 0; i < 15 && p[2 + i] != 0; ++i)
        row[3] += static_cast<wchar_t>(p[2 + i]);
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    for (std::size_t i = 0; i < nData && i < 1000; ++i) {
        const unsigned char b = p[24 + i];
        row[7] += {L'<', kDigits[b >> 4], kDigits[b & 0x0F], L'>'};
    }
    if (nData > 1000)
        row[7] += L"...";
    return row;
}

// Chunk sizes from 1 up to the largest, from a small generator seeded by the input.
class ChunkSizes {
public:
    ChunkSizes(std::size_t nMax, unsigned nSeed) : m_nMax(nMax), m_nState(nSeed) {}
    std::size_t Next()
    {
        if (m_nState == 0)
            return m_nMax;
        m_nState = m_nState * 1103515245u + 12345u;
        return 1 + (m_nState >> 8) % m_nMax;
    }

private:
    std::size_t m_nMax;
    unsigned m_nState;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    if (nSize < 2)
        return 0;
    ChunkSizes chunks(pData[0] == 0 ? 16384 : pData[0], pData[1]);
    const unsigned char* pStream = pData + 2;
    const std::size_t nStream = nSize - 2;

    // As in one worker run: the client's framer is never cleared between packages.
    static PackageFramer framer;
    framer.Reset();
    RowCheckOps ops;
    PackageRowAppender appender(ops);
    int nPackageIndex = 0;
    std::size_t nPos = 0;  // where the next package the framer owes begins

    for (std::size_t nFed = 0; nFed < nStream;) {
        const std::size_t nChunk = std::min(chunks.Next(), nStream - nFed);
        const int nPredicted = framer.CountCompleted(pStream + nFed, nChunk);
        int nDone = 0;
        framer.Feed(pStream + nFed, nChunk, [&](const unsigned char* pBytes) {
            const std::size_t nWhole = 24 + static_cast<std::size_t>(Le16(pStream + nPos + 22));
            Require(nPos + nWhole <= nFed + nChunk, "a package handed over before its last byte");
            ++nDone;
            ++nPackageIndex;
            PackageRecord record;
            record.nPackageIndex = nPackageIndex;
            record.pBytes = pBytes;
            appender.Append(record);
            Require(ops.cells == ExpectedRow(pStream + nPos, nPackageIndex), "row texts differ");
            nPos += nWhole;
        });
        nFed += nChunk;
        Require(nDone == nPredicted, "the count of completed packages was wrong");
        const bool bWholeLeft = nFed - nPos >= 24 && nFed - nPos >= 24 + Le16(pStream + nPos + 22);
        Require(!bWholeLeft, "a whole package was kept back");
        Require(framer.InPackage() == (nPos < nFed), "unfinished package state is wrong");
    }
    return 0;
}
