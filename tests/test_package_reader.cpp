#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "LoopbackClient.h"
#include "PackageReader.h"
#include "PackageRowAppender.h"
#include "RecordingWindowOps.h"

namespace {

std::vector<unsigned char> Bytes(std::size_t n)
{
    std::vector<unsigned char> data(n);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    return data;
}

std::wstring HexGroups(const std::vector<unsigned char>& data, std::size_t nShown)
{
    std::wstring text;
    for (std::size_t i = 0; i < nShown; ++i) {
        wchar_t szTemp[5];
        std::swprintf(szTemp, 5, L"<%02X>", data[i]);
        text += szTemp;
    }
    return text;
}

// A stream of three packages (no data, 1500 announced and sent, 5 bytes) read back through
// every split of the stream: each package is whole, the oversized one keeps its first 1000
// bytes, and the next package after it is framed right.
TEST(PackageReader, ReadsWholePackagesHoweverTheStreamIsSplit)
{
    const std::vector<unsigned char> big = Bytes(1500), small = Bytes(5);
    std::vector<unsigned char> stream = MakePackage(1, "empty", 1, 1, {});
    const auto p2 = MakePackage(2, "big", 2, 1, big), p3 = MakePackage(3, "small", 2, 2, small);
    stream.insert(stream.end(), p2.begin(), p2.end());
    stream.insert(stream.end(), p3.begin(), p3.end());

    for (int nChunk : {1, 5, 24, 999, 1 << 16}) {
        SCOPED_TRACE(nChunk);
        MemoryByteSource source(stream.data(), stream.size(), nChunk);
        RecordingWindowOps ops;
        PackageRowAppender appender(ops);
        unsigned char buf[kBufSize];
        wchar_t pTempBuf[kTextBufSize];
        int nError = -1;
        for (int nIndex = 1; nIndex <= 3; ++nIndex) {
            ASSERT_EQ(ReadPackage(source, buf, 1000, &nError), ReadResult::Package);
            appender.Append(pTempBuf, nIndex, buf);
        }
        EXPECT_EQ(ReadPackage(source, buf, 1000, &nError), ReadResult::PeerClosed);
        EXPECT_EQ(nError, 0);

        const auto rows = RecordingWindowOps::Table(ops.Snapshot());
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0], (std::vector<std::wstring>{L"1", L"1", L"24", L"empty", L"1", L"1",
                                                       L"0", L""}));
        EXPECT_EQ(rows[1], (std::vector<std::wstring>{L"2", L"2", L"1524", L"big", L"2", L"1",
                                                       L"1500", HexGroups(big, 1000) + L"..."}));
        EXPECT_EQ(rows[2], (std::vector<std::wstring>{L"3", L"3", L"29", L"small", L"2", L"2",
                                                       L"5", HexGroups(small, 5)}));
    }
}

// A stream that ends inside a package, at each part of it, is an orderly close.
TEST(PackageReader, EndInsidePackageIsPeerClosed)
{
    const auto package = MakePackage(1, "t", 1, 1, Bytes(1200));
    for (std::size_t nCut : {std::size_t{1}, std::size_t{23}, std::size_t{24}, std::size_t{500},
                             std::size_t{1100}, package.size() - 1}) {
        SCOPED_TRACE(nCut);
        MemoryByteSource source(package.data(), nCut, 100);
        unsigned char buf[kBufSize];
        int nError = -1;
        EXPECT_EQ(ReadPackage(source, buf, 1000, &nError), ReadResult::PeerClosed);
    }
}

// A source that never delivers: the deadline ends the package with ETIMEDOUT; failures and
// abandoning are passed on.
class StubSource : public ByteSource {
public:
    explicit StubSource(int nResult) : m_nResult(nResult) {}
    int Receive(unsigned char* pDst, int, int) override
    {
        if (m_nFirstBytes-- > 0) {
            *pDst = 0;
            return 1;
        }
        errno = ECONNRESET;
        return m_nResult;
    }

private:
    int m_nResult;
    int m_nFirstBytes = 10;
};

TEST(PackageReader, DeadlineFailureAbandonAndUrgentData)
{
    struct Case { int nSourceResult; ReadResult expected; int nError; };
    for (const Case& c : {Case{ByteSource::kNothingYet, ReadResult::DeadlineExpired, ETIMEDOUT},
                          Case{ByteSource::kFailed, ReadResult::Failed, ECONNRESET},
                          Case{ByteSource::kAbandoned, ReadResult::Abandoned, 0},
                          Case{ByteSource::kUrgent, ReadResult::Urgent, 0}}) {
        SCOPED_TRACE(c.nSourceResult);
        StubSource source(c.nSourceResult);
        unsigned char buf[kBufSize];
        int nError = -1;
        EXPECT_EQ(ReadPackage(source, buf, 50, &nError), c.expected);
        EXPECT_EQ(nError, c.nError);
    }
}

}  // namespace
