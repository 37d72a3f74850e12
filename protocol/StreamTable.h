// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/PackageCheck.h"
#include "protocol/PackageHeader.h"

// The package-number check of one connection: each stream (type and 16 tag bytes) remembers
// its last package, so that every package is judged against the one before it, and the
// transfers (current 1 up to total) are followed. Owned by the thread that receives the
// connection; no lock.
//
// At most kMaxStreams streams are remembered, so that a client sending ever new tags cannot
// grow it without bound; a package of a stream beyond them is judged First and is in no
// transfer.
class StreamTable {
public:
    static constexpr std::size_t kMaxStreams = 4096;

    // `pPackage` holds at least the 24 header bytes. Inline for the commonest case, the next
    // number without a total of the stream of the package before; the rest out of line.
    PackageCheck Check(const unsigned char* pPackage)
    {
        const std::uint16_t nCurrent = Read16(pPackage + kCurrentPackageOffset);
        if (m_pLast != nullptr && m_pLast->nTotal == 0 && Read16(pPackage + kTotalPackagesOffset) == 0 &&
            nCurrent == static_cast<std::uint16_t>(m_pLast->nLast + 1) && m_pLast->key == ReadKey(pPackage)) {
            m_pLast->nLast = nCurrent;
            PackageCheck check;
            check.result = CheckResult::Ok;
            check.nStream = m_pLast->nSlot;
            return check;
        }
        return CheckStream(pPackage);
    }
    // For a new connection: every stream is forgotten.
    void Reset();
    std::size_t StreamCount() const { return m_nStreams; }

private:
    struct Key {
        std::uint64_t nTag0 = 0;
        std::uint64_t nTag1 = 0;
        std::uint16_t nType = 0;
        bool operator==(const Key&) const = default;
    };
    struct Stream {
        Key key;
        bool bUsed = false;
        bool bHasLast = false;  // false after a first package out of its range
        bool bTransferOpen = false;
        bool bTransferClean = false;  // so far 1, 2, 3 ... and nothing else
        std::uint16_t nSlot = 0;
        std::uint16_t nTotal = 0;
        std::uint16_t nLast = 0;
        std::uint16_t nTransferLast = 0;
        std::uint32_t nTransfer = 0;
        std::uint32_t nReceived = 0;
    };

    static std::uint16_t Read16(const unsigned char* p)
    {
        return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    }
    static Key ReadKey(const unsigned char* pPackage)
    {
        Key key;
        std::memcpy(&key.nTag0, pPackage + kTagNameOffset, 8);
        std::memcpy(&key.nTag1, pPackage + kTagNameOffset + 8, 8);
        key.nType = Read16(pPackage + kTypeOffset);
        return key;
    }
    // The next number of the stream before, also inside a transfer: most packages.
    static bool CountsOn(Stream& stream, std::uint16_t nTotal, std::uint16_t nCurrent,
                         PackageCheck& check)
    {
        if (nTotal != stream.nTotal || !stream.bHasLast ||
            nCurrent != static_cast<std::uint16_t>(stream.nLast + 1))
            return false;
        if (nTotal != 0) {
            if (stream.nLast >= nTotal || !stream.bTransferOpen)
                return false;
            stream.nTransferLast = nCurrent;
            check.nTransfer = stream.nTransfer;
            check.nTransferReceived = ++stream.nReceived;
            if (nCurrent == nTotal) {
                check.bTransferComplete = stream.bTransferClean;
                stream.bTransferOpen = false;
            }
        }
        stream.nLast = nCurrent;
        check.result = CheckResult::Ok;
        check.nStream = stream.nSlot;
        return true;
    }
    PackageCheck CheckStream(const unsigned char* pPackage);
    Stream* Find(const Key& key, bool& bNew);
    void Grow();
    static std::uint64_t HashSeed();
    std::size_t Hash(const Key& key) const;
    static CheckResult Judge(const Stream& stream, std::uint16_t nTotal, std::uint16_t nCurrent,
                             std::uint32_t& nMissing);
    static void Start(Stream& stream, std::uint16_t nTotal, std::uint16_t nCurrent);
    void FollowTransfer(Stream& stream, std::uint16_t nTotal, std::uint16_t nCurrent,
                        PackageCheck& check);
    void BeginTransfer(Stream& stream, bool bClean);

    std::vector<Stream> m_slots;  // open addressing, a power of two, at most half used
    std::size_t m_nStreams = 0;
    Stream* m_pLast = nullptr;  // most packages belong to the stream of the one before
    std::uint32_t m_nTransfers = 0;
    std::uint64_t m_nSeed = HashSeed();
};
