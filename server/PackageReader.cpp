#include "PackageReader.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ReadAhead.h"
#include "Socket.h"

namespace {

// The deadline of one package over the wrapping millisecond tick. It counts from the receive
// that brought the package's first byte, or from the read's start until a byte arrives.
class Deadline {
public:
    Deadline(int nMs, const ReadAhead& ahead)
        : m_dwStart(ahead.HasBytes() ? ahead.FillTick() : GetTickCount()),
          m_nMs(nMs > 0 ? nMs : 0), m_bFirstByte(ahead.HasBytes())
    {
    }
    void BytesArrived(std::uint32_t dwTick)
    {
        if (!m_bFirstByte)
            m_dwStart = dwTick;
        m_bFirstByte = true;
    }
    int RemainingMs() const
    {
        const std::uint32_t dwElapsed = GetTickCount() - m_dwStart;
        return dwElapsed >= static_cast<std::uint32_t>(m_nMs) ? 0
                                                               : m_nMs - static_cast<int>(dwElapsed);
    }

private:
    std::uint32_t m_dwStart;
    int m_nMs;
    bool m_bFirstByte;
};

struct Outcome {
    ReadResult result;
    int nError;
};

constexpr Outcome kDone{ReadResult::Package, 0};

// What a fill that brought no bytes means for the package; kDone when it only found nothing
// yet.
Outcome EmptyFill(int n)
{
    if (n == 0)
        return {ReadResult::PeerClosed, 0};
    if (n == ByteSource::kFailed)
        return {ReadResult::Failed, errno};
    if (n == ByteSource::kAbandoned)
        return {ReadResult::Abandoned, 0};
    if (n == ByteSource::kUrgent)
        return {ReadResult::Urgent, 0};
    return kDone;
}

// Moves the next `nLen` bytes of the stream to `pDst` (nullptr drops them), receiving more
// whenever the read-ahead runs dry, however the source splits them.
Outcome TakeExactly(ByteSource& source, ReadAhead& ahead, unsigned char* pDst, std::size_t nLen,
                    Deadline& deadline)
{
    while (nLen > 0) {
        if (!ahead.HasBytes()) {
            const int nLeftMs = deadline.RemainingMs();
            if (nLeftMs == 0)
                return {ReadResult::DeadlineExpired, ETIMEDOUT};
            const int n = ahead.Fill(source, nLeftMs);
            if (n <= 0) {
                const Outcome outcome = EmptyFill(n);
                if (outcome.result != ReadResult::Package)
                    return outcome;
                continue;
            }
            deadline.BytesArrived(ahead.FillTick());
        }
        const std::size_t nTaken = ahead.Take(pDst, nLen);
        if (pDst != nullptr)
            pDst += nTaken;
        nLen -= nTaken;
    }
    return kDone;
}

Outcome ReadWholePackage(ByteSource& source, ReadAhead& ahead, unsigned char (&buf)[kBufSize],
                         Deadline& deadline)
{
    Outcome outcome = TakeExactly(source, ahead, buf, kHeaderSize, deadline);
    if (outcome.result != ReadResult::Package)
        return outcome;
    const std::size_t nData = DecodePackageHeader(buf).dataLength;
    const std::size_t nKept = nData < kMaxDataInBuf ? nData : kMaxDataInBuf;
    outcome = TakeExactly(source, ahead, buf + kHeaderSize, nKept, deadline);
    if (outcome.result != ReadResult::Package)
        return outcome;
    return TakeExactly(source, ahead, nullptr, nData - nKept, deadline);
}

}  // namespace

ReadResult ReadPackage(ByteSource& source, ReadAhead& ahead, unsigned char (&buf)[kBufSize],
                       int nDeadlineMs, int* pnError)
{
    Deadline deadline(nDeadlineMs, ahead);
    const Outcome outcome = ReadWholePackage(source, ahead, buf, deadline);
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
