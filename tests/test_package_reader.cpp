#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackClient.h"
#include "PackageReader.h"
#include "PackageRowAppender.h"
#include "ReadAhead.h"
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
        ReadAhead ahead;
        unsigned char buf[kBufSize];
        int nError = -1;
        for (int nIndex = 1; nIndex <= 3; ++nIndex) {
            ASSERT_EQ(ReadPackage(source, ahead, buf, 1000, &nError), ReadResult::Package);
            PackageRecord record;
            record.nPackageIndex = nIndex;
            record.pBytes = buf;
            appender.Append(record);
        }
        EXPECT_EQ(ReadPackage(source, ahead, buf, 1000, &nError), ReadResult::PeerClosed);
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
        ReadAhead ahead;
        unsigned char buf[kBufSize];
        int nError = -1;
        EXPECT_EQ(ReadPackage(source, ahead, buf, 1000, &nError), ReadResult::PeerClosed);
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
        ReadAhead ahead;
        unsigned char buf[kBufSize];
        int nError = -1;
        EXPECT_EQ(ReadPackage(source, ahead, buf, 50, &nError), c.expected);
        EXPECT_EQ(nError, c.nError);
    }
}

// Hands out one scripted result per receive (bytes, or a result code); after the script,
// nothing arrives.
class ScriptSource : public ByteSource {
public:
    struct Step { std::vector<unsigned char> bytes; int nResult; };
    explicit ScriptSource(std::vector<Step> steps) : m_steps(std::move(steps)) {}
    int Receive(unsigned char* pDst, int nLen, int) override
    {
        ++nCalls;
        if (m_nNext == m_steps.size())
            return kNothingYet;
        const Step& step = m_steps[m_nNext++];
        if (step.bytes.empty())
            return step.nResult;
        EXPECT_LE(step.bytes.size(), static_cast<std::size_t>(nLen));
        std::copy(step.bytes.begin(), step.bytes.end(), pDst);
        return static_cast<int>(step.bytes.size());
    }
    int nCalls = 0;

private:
    std::vector<Step> m_steps;
    std::size_t m_nNext = 0;
};

std::vector<unsigned char> Joined(std::initializer_list<std::vector<unsigned char>> parts)
{
    std::vector<unsigned char> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One receive brings two whole packages and the start of a third. The held packages are read
// without another receive, the second even after the deadline has passed; the third, whose
// first byte came with that receive, has run out of time without a further receive, or
// meets the urgent data that ends the bytes (given time enough).
TEST(PackageReader, HeldPackagesAndTheDeadlineOfTheFirstByte)
{
    const auto a = MakePackage(1, "a", 1, 1, Bytes(3)), b = MakePackage(2, "b", 1, 1, Bytes(4));
    const auto c = MakePackage(3, "c", 1, 1, Bytes(5));
    const std::vector<unsigned char> cStart(c.begin(), c.begin() + 10);
    for (const bool bUrgent : {false, true}) {
        SCOPED_TRACE(bUrgent);
        std::vector<ScriptSource::Step> steps{{Joined({a, b, cStart}), 0}};
        if (bUrgent)
            steps.push_back({{}, ByteSource::kUrgent});
        ScriptSource source(steps);
        ReadAhead ahead;
        unsigned char buf[kBufSize];
        int nError = -1;
        ASSERT_EQ(ReadPackage(source, ahead, buf, 50, &nError), ReadResult::Package);
        EXPECT_EQ(std::vector<unsigned char>(buf, buf + a.size()), a);
        std::this_thread::sleep_for(std::chrono::milliseconds(80));  // past the deadline
        ASSERT_EQ(ReadPackage(source, ahead, buf, 50, &nError), ReadResult::Package);
        EXPECT_EQ(std::vector<unsigned char>(buf, buf + b.size()), b);
        EXPECT_EQ(source.nCalls, 1);
        EXPECT_EQ(ahead.Buffered(), 10);
        if (bUrgent) {
            EXPECT_EQ(ReadPackage(source, ahead, buf, 5000, &nError), ReadResult::Urgent);
            EXPECT_EQ(source.nCalls, 2);
        } else {
            EXPECT_EQ(ReadPackage(source, ahead, buf, 50, &nError), ReadResult::DeadlineExpired);
            EXPECT_EQ(nError, ETIMEDOUT);
            EXPECT_EQ(source.nCalls, 1);
        }
    }
}

}  // namespace
