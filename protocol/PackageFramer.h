// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>

#include "protocol/PackageHeader.h"

// Cuts one client's byte stream into packages, however the stream is split into chunks. A
// package that lies whole in a chunk is handed over where it lies; only one that straddles
// chunks is assembled in `buf`: its header and at most kMaxDataInBuf data bytes, the rest of
// its data dropped so that the next package is framed right.
class PackageFramer {
public:
    // How many packages `nSize` more bytes would complete, without taking them.
    int CountCompleted(const unsigned char* pChunk, std::size_t nSize) const;

    // Takes the chunk and calls onPackage(pBytes) for every package it completes, in stream
    // order; pBytes holds the header and the kept data bytes and is valid during the call.
    template <class OnPackage>
    void Feed(const unsigned char* pChunk, std::size_t nSize, OnPackage&& onPackage);

    // Some bytes of a package have come, but not all of them.
    bool InPackage() const { return m_nHave > 0; }
    // The bytes of the unfinished package taken so far, dropped ones included.
    std::size_t PendingBytes() const { return m_nHave; }
    void Reset() { m_nHave = 0; }
    // The unfinished package's bytes that were kept: its header and at most kMaxDataInBuf
    // data bytes.
    const unsigned char* Unfinished() const { return buf; }
    std::size_t UnfinishedSize() const { return m_nHave < kBufSize ? m_nHave : kBufSize; }

private:
    // Bytes of the chunk that the unfinished package still needs, or 0 when it needs more.
    std::size_t BytesToComplete(const unsigned char* pChunk, std::size_t nSize) const;
    // Moves bytes of the chunk into the unfinished package; returns how many it took.
    std::size_t Continue(const unsigned char* pChunk, std::size_t nSize);
    bool Complete() const;

    unsigned char buf[kBufSize];
    std::size_t m_nHave = 0;  // bytes of the unfinished package so far, dropped ones included
};

// The size of the package at the start of `p` when all of it is among the `nSize` bytes
// there, else 0.
std::size_t WholePackageSize(const unsigned char* p, std::size_t nSize);

template <class OnPackage>
void PackageFramer::Feed(const unsigned char* pChunk, std::size_t nSize, OnPackage&& onPackage)
{
    std::size_t nPos = 0;
    if (m_nHave > 0) {
        nPos = Continue(pChunk, nSize);
        if (!Complete())
            return;
        m_nHave = 0;
        onPackage(static_cast<const unsigned char*>(buf));
    }
    while (nPos < nSize) {
        const std::size_t nWhole = WholePackageSize(pChunk + nPos, nSize - nPos);
        if (nWhole == 0) {
            Continue(pChunk + nPos, nSize - nPos);
            return;
        }
        onPackage(pChunk + nPos);
        nPos += nWhole;
    }
}
