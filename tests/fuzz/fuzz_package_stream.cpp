// Feeds one client's byte stream through the package reader, with the client's read-ahead, and
// the row appender the way the worker does, and checks every row against an independent
// reading of the same bytes.
//
// Input: byte 0 picks the largest chunk one receive hands out (0 = no limit), byte 1 modulo 8
// how often a receive finds nothing yet (every n-th receive; 0 and 1 = never); the rest is the
// stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>

#include "PackageHeader.h"
#include "PackageReader.h"
#include "PackageRowAppender.h"
#include "ReadAhead.h"
#include "RowTexts.h"
#include "WindowOps.h"

namespace {

void Require(bool bOk, const char* pszWhat)
{
    if (!bOk) {
        std::fprintf(stderr, "fuzz_package_stream: %s\n", pszWhat);
        std::abort();
    }
}

// A memory stream that now and then has nothing yet, as a socket between segments.
class StallingSource : public ByteSource {
public:
    StallingSource(const unsigned char* pData, std::size_t nSize, int nMaxChunk, int nStallEvery)
        : m_memory(pData, nSize, nMaxChunk), m_nStallEvery(nStallEvery)
    {
    }
    int Receive(unsigned char* pDst, int nLen, int nWaitMs) override
    {
        Require(nLen > 0 && nWaitMs > 0, "receive asked for nothing or without time left");
        if (m_nStallEvery > 0 && ++m_nCalls % m_nStallEvery == 0)
            return kNothingYet;
        return m_memory.Receive(pDst, nLen, nWaitMs);
    }
    std::size_t Remaining() const { return m_memory.Remaining(); }

private:
    MemoryByteSource m_memory;
    int m_nStallEvery;
    unsigned m_nCalls = 0;
};

// Keeps the texts of the row being appended and checks the table calls stay in range.
class RowCheckOps : public WindowOps {
public:
    std::array<std::wstring, kColumnCount> cells;
    wchar_t pTempBuf[kTextBufSize];

    void SetWindowText(int, std::wstring_view) override {}
    void AppendPackageRow(const PackageRecord& record, const PackageRowPlace& place) override
    {
        Require(place.nRow >= 0 && place.nRow <= 250, "row out of the table's range");
        Require(!place.bDropOldest || place.nRow == 250, "the oldest row dropped too early");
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    if (nSize < 2)
        return 0;
    const int nMaxChunk = pData[0] == 0 ? 1 << 16 : pData[0];
    const unsigned char* pStream = pData + 2;
    const std::size_t nStream = nSize - 2;
    const int nStallEvery = pData[1] % 8 < 2 ? 0 : pData[1] % 8;
    StallingSource source(pStream, nStream, nMaxChunk, nStallEvery);

    // As in one worker run: the buffers live for the run and are never cleared between packages.
    static ReadAhead ahead;
    ahead.Reset();
    unsigned char buf[kBufSize];
    RowCheckOps ops;
    PackageRowAppender appender(ops);
    int nPackageIndex = 0;
    std::size_t nPos = 0;

    for (;;) {
        int nError = 0;
        const ReadResult result = ReadPackage(source, ahead, buf, 20000, &nError);
        const bool bWhole = nStream - nPos >= kHeaderSize &&
                            nStream - nPos >= kHeaderSize + Le16(pStream + nPos + 22);
        if (result != ReadResult::Package) {
            Require(result == ReadResult::PeerClosed, "a memory stream ended other than closed");
            Require(!bWhole, "a whole package was not read");
            Require(source.Remaining() == 0, "closed before the end of the stream");
            Require(!ahead.HasBytes(), "bytes held after the close");
            return 0;
        }
        Require(bWhole, "a package was read from a stream that had no whole one");
        ++nPackageIndex;
        PackageRecord record;
        record.nPackageIndex = nPackageIndex;
        record.pBytes = buf;
        appender.Append(record);
        Require(ops.cells == ExpectedRow(pStream + nPos, nPackageIndex), "row texts differ");
        nPos += kHeaderSize + Le16(pStream + nPos + 22);
        const std::size_t nTaken = nStream - source.Remaining() - static_cast<std::size_t>(ahead.Buffered());
        Require(nTaken == nPos, "the next package is not framed right");
    }
}
