#include "PackageReader.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "Socket.h"

namespace {

// Counts down one deadline over the wrapping millisecond tick.
class Deadline {
public:
    explicit Deadline(int nMs) : m_dwStart(GetTickCount()), m_nMs(nMs > 0 ? nMs : 0) {}
    int RemainingMs() const
    {
        const std::uint32_t dwElapsed = GetTickCount() - m_dwStart;
        return dwElapsed >= static_cast<std::uint32_t>(m_nMs) ? 0
                                                               : m_nMs - static_cast<int>(dwElapsed);
    }

private:
    std::uint32_t m_dwStart;
    int m_nMs;
};

struct Outcome {
    ReadResult result;
    int nError;
};

constexpr Outcome kDone{ReadResult::Package, 0};

// Fills pDst[0..nLen) completely, however the source splits it.
Outcome ReceiveExactly(ByteSource& source, unsigned char* pDst, int nLen, const Deadline& deadline)
{
    int nGot = 0;
    while (nGot < nLen) {
        const int nLeftMs = deadline.RemainingMs();
        if (nLeftMs == 0)
            return {ReadResult::DeadlineExpired, ETIMEDOUT};
        const int n = source.Receive(pDst + nGot, nLen - nGot, nLeftMs);
        if (n > nLen - nGot)
            return {ReadResult::Failed, EIO};  // a source that overran what was asked
        if (n > 0)
            nGot += n;
        else if (n == 0)
            return {ReadResult::PeerClosed, 0};
        else if (n == ByteSource::kFailed)
            return {ReadResult::Failed, errno};
        else if (n == ByteSource::kAbandoned)
            return {ReadResult::Abandoned, 0};
        else if (n == ByteSource::kUrgent)
            return {ReadResult::Urgent, 0};
    }
    return kDone;
}

// Receives and drops the data bytes that do not fit into `buf`.
Outcome DropBytes(ByteSource& source, std::size_t nLen, const Deadline& deadline)
{
    unsigned char scratch[4096];
    while (nLen > 0) {
        const int nChunk = static_cast<int>(nLen < sizeof scratch ? nLen : sizeof scratch);
        const Outcome outcome = ReceiveExactly(source, scratch, nChunk, deadline);
        if (outcome.result != ReadResult::Package)
            return outcome;
        nLen -= static_cast<std::size_t>(nChunk);
    }
    return kDone;
}

Outcome ReadWholePackage(ByteSource& source, unsigned char (&buf)[kBufSize], const Deadline& deadline)
{
    Outcome outcome = ReceiveExactly(source, buf, static_cast<int>(kHeaderSize), deadline);
    if (outcome.result != ReadResult::Package)
        return outcome;
    const std::size_t nData = DecodePackageHeader(buf).dataLength;
    const std::size_t nKept = nData < kMaxDataInBuf ? nData : kMaxDataInBuf;
    if (nKept > 0) {
        outcome = ReceiveExactly(source, buf + kHeaderSize, static_cast<int>(nKept), deadline);
        if (outcome.result != ReadResult::Package)
            return outcome;
    }
    return DropBytes(source, nData - nKept, deadline);
}

}  // namespace

ReadResult ReadPackage(ByteSource& source, unsigned char (&buf)[kBufSize], int nDeadlineMs,
                       int* pnError)
{
    const Outcome outcome = ReadWholePackage(source, buf, Deadline(nDeadlineMs));
    *pnError = outcome.nError;
    return outcome.result;
}

MemoryByteSource::MemoryByteSource(const unsigned char* pData, std::size_t nSize, int nMaxChunk)
    : m_pData(pData), m_nSize(nSize), m_nMaxChunk(nMaxChunk > 0 ? nMaxChunk : 1)
{
}

int MemoryByteSource::Receive(unsigned char* pDst, int nLen, int)
{
    std::size_t n = m_nSize - m_nPos;
    if (n > static_cast<std::size_t>(nLen))
        n = static_cast<std::size_t>(nLen);
    if (n > static_cast<std::size_t>(m_nMaxChunk))
        n = static_cast<std::size_t>(m_nMaxChunk);
    if (n > 0)
        std::memcpy(pDst, m_pData + m_nPos, n);
    m_nPos += n;
    return static_cast<int>(n);
}
