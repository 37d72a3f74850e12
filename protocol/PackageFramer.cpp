// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/PackageFramer.h"

#include <cstring>

namespace {

// Finds package boundaries in a byte stream from the length field in each header. WholePackageSize
// measures a package that lies whole in a chunk, while Continue gathers a straddling one into buf
// over as many calls as it takes, until Complete says it is whole. CountCompleted and
// BytesToComplete work out the same boundaries without changing any state, so a chunk must be
// counted before it is fed.
std::size_t DataLengthAt(const unsigned char* pHeader)
{
    return HeaderDataLength(pHeader);
}

}  // namespace

std::size_t WholePackageSize(const unsigned char* p, std::size_t nSize)
{
    if (nSize < kHeaderSize)
        return 0;
    const std::size_t nTotal = kHeaderSize + DataLengthAt(p);
    return nTotal <= nSize ? nTotal : 0;
}

int PackageFramer::CountCompleted(const unsigned char* pChunk, std::size_t nSize) const
{
    std::size_t nPos = 0;
    int nDone = 0;
    if (m_nHave > 0) {
        // 0 means the chunk ends inside the unfinished package, so nothing after it can be
        // complete either.
        nPos = BytesToComplete(pChunk, nSize);
        if (nPos == 0)
            return 0;
        nDone = 1;
    }
    for (std::size_t nWhole = 0; nPos < nSize; nPos += nWhole) {
        nWhole = WholePackageSize(pChunk + nPos, nSize - nPos);
        if (nWhole == 0)
            break;
        ++nDone;
    }
    return nDone;
}

// The header may itself straddle: its length field is read from whichever side holds it.
std::size_t PackageFramer::BytesToComplete(const unsigned char* pChunk, std::size_t nSize) const
{
    if (m_nHave + nSize < kHeaderSize)
        return 0;
    auto byteAt = [&](std::size_t i) { return i < m_nHave ? buf[i] : pChunk[i - m_nHave]; };
    const std::size_t nTotal = kHeaderSize + static_cast<std::size_t>(byteAt(22) | (byteAt(23) << 8));
    const std::size_t nNeed = nTotal - m_nHave;
    return nNeed <= nSize ? nNeed : 0;
}

std::size_t PackageFramer::Continue(const unsigned char* pChunk, std::size_t nSize)
{
    std::size_t nUsed = 0;
    // The header is filled first, because the package's size is unknown until all 24 bytes are
    // there.
    if (m_nHave < kHeaderSize) {
        nUsed = kHeaderSize - m_nHave < nSize ? kHeaderSize - m_nHave : nSize;
        std::memcpy(buf + m_nHave, pChunk, nUsed);
        m_nHave += nUsed;
        if (m_nHave < kHeaderSize)
            return nUsed;
    }
    const std::size_t nLeft = kHeaderSize + DataLengthAt(buf) - m_nHave;
    const std::size_t nTake = nLeft < nSize - nUsed ? nLeft : nSize - nUsed;
    if (m_nHave < kBufSize) {
        const std::size_t nKept = nTake < kBufSize - m_nHave ? nTake : kBufSize - m_nHave;
        std::memcpy(buf + m_nHave, pChunk + nUsed, nKept);
    }
    // Dropped bytes count too: with 1000 bytes held and 100 taken, 24 are copied and m_nHave
    // becomes 1100.
    m_nHave += nTake;
    return nUsed + nTake;
}

bool PackageFramer::Complete() const
{
    return m_nHave >= kHeaderSize && m_nHave == kHeaderSize + DataLengthAt(buf);
}
