#pragma once

#include <cstddef>

#include "PackageHeader.h"

// Where the bytes of packages come from: a client socket, or memory in tests and fuzzing.
class ByteSource {
public:
    // Receive results besides a byte count (> 0) and 0 for an orderly close by the peer.
    static constexpr int kFailed = -1;     // errno tells why
    static constexpr int kNothingYet = -2; // nothing arrived within the wait
    static constexpr int kAbandoned = -3;  // the run is being abandoned
    static constexpr int kUrgent = -4;     // urgent data stands before any further bytes

    virtual ~ByteSource() = default;
    // Waits at most `nWaitMs` for bytes and receives up to `nLen` (> 0) of them into `pDst`.
    virtual int Receive(unsigned char* pDst, int nLen, int nWaitMs) = 0;
};

enum class ReadResult {
    Package,          // a whole package is in `buf`
    PeerClosed,       // the peer closed, between packages or inside one
    Failed,           // a receive failed; the error code is kept
    DeadlineExpired,  // the package did not complete in time; the error code is ETIMEDOUT
    Abandoned,
    Urgent,           // urgent data interrupted the package
};

class ReadAhead;

// Reads one whole package from `source` through the client's read-ahead `ahead`: its 24
// header bytes into buf[0..23], then `dataLength` data bytes, of which the first
// kMaxDataInBuf land at buf[24..] and the rest are dropped, so the next package is framed
// right. Bytes after the package stay in `ahead` for the next call. The package must be
// whole within `nDeadlineMs` of the receive that brought its first byte; bytes already held
// are never timed out. `*pnError` receives the error code for Failed and DeadlineExpired.
// After Package, buf holds the header and min(dataLength, 1000) data bytes.
ReadResult ReadPackage(ByteSource& source, ReadAhead& ahead, unsigned char (&buf)[kBufSize],
                       int nDeadlineMs, int* pnError);

// A source over bytes in memory, handing out at most `nMaxChunk` bytes per receive; the end
// of the bytes reads as an orderly close.
class MemoryByteSource : public ByteSource {
public:
    MemoryByteSource(const unsigned char* pData, std::size_t nSize, int nMaxChunk = 1 << 16);
    int Receive(unsigned char* pDst, int nLen, int nWaitMs) override;
    std::size_t Remaining() const { return m_nSize - m_nPos; }

private:
    const unsigned char* m_pData;
    std::size_t m_nSize;
    std::size_t m_nPos = 0;
    int m_nMaxChunk;
};
