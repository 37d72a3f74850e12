// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/StreamTable.h"

#include <cstring>
#include <random>

#include "protocol/PackageHeader.h"

namespace {

constexpr std::size_t kFirstSlots = 16;

bool InRange(std::uint16_t nTotal, std::uint16_t nCurrent)
{
    return nTotal == 0 || (nCurrent >= 1 && nCurrent <= nTotal);
}

}  // namespace

PackageCheck StreamTable::CheckStream(const unsigned char* pPackage)
{
    const Key key = ReadKey(pPackage);
    const std::uint16_t nTotal = Read16(pPackage + kTotalPackagesOffset);
    const std::uint16_t nCurrent = Read16(pPackage + kCurrentPackageOffset);

    PackageCheck check;
    if (m_pLast != nullptr && m_pLast->key == key && CountsOn(*m_pLast, nTotal, nCurrent, check))
        return check;
    bool bNew = false;
    Stream* pStream = Find(key, bNew);
    if (pStream == nullptr) {
        check.result = CheckResult::First;
        return check;
    }
    check.nStream = pStream->nSlot;
    if (bNew) {
        check.result = CheckResult::First;
        Start(*pStream, nTotal, nCurrent);
    } else {
        check.result = Judge(*pStream, nTotal, nCurrent, check.nMissing);
        if (check.result == CheckResult::Total)
            pStream->bTransferOpen = false;
        if (check.result != CheckResult::Range)
            Start(*pStream, nTotal, nCurrent);
    }
    FollowTransfer(*pStream, nTotal, nCurrent, check);
    return check;
}

// Tried in this order: range, total, repeat, ok, gap, back.
CheckResult StreamTable::Judge(const Stream& stream, std::uint16_t nTotal,
                               std::uint16_t nCurrent, std::uint32_t& nMissing)
{
    if (!InRange(nTotal, nCurrent))
        return CheckResult::Range;
    if (nTotal != stream.nTotal)
        return CheckResult::Total;
    // With a total of 1 every package is the 1 after the total: the same number is expected.
    if (stream.bHasLast && nCurrent == stream.nLast && nTotal != 1)
        return CheckResult::Repeat;
    if (nTotal == 0) {
        // Counting on past 65535 to 0: less than half the number space ahead is a gap.
        const auto nAhead = static_cast<std::uint16_t>(nCurrent - stream.nLast - 1);
        if (nAhead == 0)
            return CheckResult::Ok;
        if (nAhead < 0x8000) {
            nMissing = nAhead;
            return CheckResult::Gap;
        }
        return CheckResult::Back;
    }
    const std::uint16_t nExpected =
        !stream.bHasLast || stream.nLast == nTotal ? 1 : static_cast<std::uint16_t>(stream.nLast + 1);
    if (nCurrent == nExpected)
        return CheckResult::Ok;
    if (nCurrent > nExpected) {
        nMissing = nCurrent - nExpected;
        return CheckResult::Gap;
    }
    if (nCurrent == 1) {  // a new transfer before the last one reached its total
        nMissing = nTotal - stream.nLast;
        return CheckResult::Gap;
    }
    return CheckResult::Back;
}

// The stream's package before the next one is this one.
void StreamTable::Start(Stream& stream, std::uint16_t nTotal, std::uint16_t nCurrent)
{
    stream.nTotal = nTotal;
    stream.bHasLast = InRange(nTotal, nCurrent);
    stream.nLast = nCurrent;
}

// A transfer begins at a current of 1, or at the first package in range after a transfer
// ended (its 1 was missed: it cannot be complete). It ends at its total, a new 1, a change of
// total, or the connection's end.
void StreamTable::FollowTransfer(Stream& stream, std::uint16_t nTotal, std::uint16_t nCurrent,
                                 PackageCheck& check)
{
    if (nTotal == 0)
        return;
    if (!InRange(nTotal, nCurrent)) {
        if (!stream.bTransferOpen)
            return;
        stream.bTransferClean = false;
        ++stream.nReceived;
    } else if (nCurrent == 1) {
        BeginTransfer(stream, true);
    } else if (stream.bTransferOpen) {
        stream.bTransferClean = stream.bTransferClean && nCurrent == stream.nTransferLast + 1;
        ++stream.nReceived;
    } else if (check.result == CheckResult::Repeat || check.result == CheckResult::Back) {
        return;  // a straggler after a transfer ended belongs to none
    } else {
        BeginTransfer(stream, false);
    }
    if (InRange(nTotal, nCurrent))
        stream.nTransferLast = nCurrent;
    check.nTransfer = stream.nTransfer;
    check.nTransferReceived = stream.nReceived;
    if (nCurrent == nTotal) {
        check.bTransferComplete = stream.bTransferClean;
        stream.bTransferOpen = false;
    }
}

void StreamTable::BeginTransfer(Stream& stream, bool bClean)
{
    stream.bTransferOpen = true;
    stream.bTransferClean = bClean;
    stream.nTransfer = ++m_nTransfers;
    stream.nReceived = 1;
}

void StreamTable::Reset()
{
    // A connection that used many streams gives its memory back.
    if (m_slots.size() > kFirstSlots)
        std::vector<Stream>().swap(m_slots);
    else
        std::fill(m_slots.begin(), m_slots.end(), Stream{});
    m_nStreams = 0;
    m_pLast = nullptr;
    m_nTransfers = 0;
}

// Every tag byte moves every bit of the slot; the seed, drawn once per process, keeps a
// client from choosing tags that all land on one slot.
std::uint64_t StreamTable::HashSeed()
{
    static const std::uint64_t nSeed =
        std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32);
    return nSeed;
}

std::size_t StreamTable::Hash(const Key& key) const
{
    std::uint64_t h = key.nTag0 ^ m_nSeed;
    h ^= (key.nTag1 << 32 | key.nTag1 >> 32) + key.nType;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
}

StreamTable::Stream* StreamTable::Find(const Key& key, bool& bNew)
{
    if (m_pLast != nullptr && m_pLast->key == key)
        return m_pLast;
    if (m_slots.empty())
        m_slots.resize(kFirstSlots);
    const std::size_t nMask = m_slots.size() - 1;
    for (std::size_t i = Hash(key) & nMask;; i = (i + 1) & nMask) {
        Stream& slot = m_slots[i];
        if (slot.bUsed && slot.key == key) {
            m_pLast = &slot;
            return &slot;
        }
        if (!slot.bUsed)
            break;
    }
    if (m_nStreams >= kMaxStreams)
        return nullptr;
    if ((m_nStreams + 1) * 2 > m_slots.size())
        Grow();
    const std::size_t nNewMask = m_slots.size() - 1;
    std::size_t i = Hash(key) & nNewMask;
    while (m_slots[i].bUsed)
        i = (i + 1) & nNewMask;
    Stream& slot = m_slots[i];
    slot = Stream{};
    slot.key = key;
    slot.bUsed = true;
    slot.nSlot = static_cast<std::uint16_t>(m_nStreams++);
    bNew = true;
    m_pLast = &slot;
    return &slot;
}

void StreamTable::Grow()
{
    std::vector<Stream> old(m_slots.size() * 2);
    old.swap(m_slots);
    m_pLast = nullptr;
    const std::size_t nMask = m_slots.size() - 1;
    for (const Stream& stream : old) {
        if (!stream.bUsed)
            continue;
        std::size_t i = Hash(stream.key) & nMask;
        while (m_slots[i].bUsed)
            i = (i + 1) & nMask;
        m_slots[i] = stream;
    }
}
