// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/SessionQueue.h"

#include <chrono>

// Passes session events from the pushing threads to the one writer through a batch guarded by a
// mutex. PushPackage numbers and stores what fits and counts the rest in gaps, while Push adds the
// other events without a limit. TakeAll swaps the whole batch with the taker's emptied one, so the
// two sets of buffers go back and forth and keep their room. Open has to come before the first
// push, and after Close the taker still gets what is left.
void SessionBatch::Clear()
{
    events.clear();
    data.clear();
    gaps.clear();
}

SessionQueue::SessionQueue(std::size_t nCapacity, std::size_t nDataCapacity)
    : m_nCapacity(nCapacity), m_nDataCapacity(nDataCapacity)
{
    ReserveBatch(m_queued);
}

// Room for the connection events that come beside the packages too, so that a push seldom
// allocates.
void SessionQueue::ReserveBatch(SessionBatch& batch) const
{
    batch.events.reserve(m_nCapacity + 256);
    batch.data.reserve(m_nDataCapacity + 64 * 1024);
    batch.gaps.reserve(64);
}

void SessionQueue::Open()
{
    std::lock_guard lock(m_mutex);
    m_queued.Clear();
    m_nQueuedPackages = 0;
    m_nSeq = 0;
    m_nNotKept = 0;
    m_bClosed = false;
}

bool SessionQueue::PushPackage(const PackageRecord& record)
{
    const std::size_t nBytes = kHeaderSize + record.KeptDataLength();
    std::lock_guard lock(m_mutex);
    // Bytes added by Push fill the same buffer, so they count against the data limit here too.
    if (m_bClosed || m_nQueuedPackages >= m_nCapacity ||
        m_queued.data.size() + nBytes > m_nDataCapacity) {
        CountNotKept();
        return false;
    }
    SessionEvent ev;
    ev.kind = SessionEvent::Kind::Package;
    // Numbered only once the package is accepted, so a refused one leaves no hole.
    ev.nSeq = ++m_nSeq;
    ev.nConnection = record.nConnection;
    ev.nRowIndex = record.nPackageIndex;
    ev.nTimeUs = record.nArrivalUs;
    ev.check = record.check;
    // An offset, not a pointer: the vector may move its bytes as it grows.
    ev.nDataBegin = m_queued.data.size();
    ev.nDataSize = nBytes;
    m_queued.data.insert(m_queued.data.end(), record.pBytes, record.pBytes + nBytes);
    m_queued.events.push_back(ev);
    ++m_nQueuedPackages;
    if (m_bTakerWaiting && HalfFullLocked()) {
        m_bTakerWaiting = false;  // one wake-up per batch
        m_cvQueued.notify_one();
    }
    return true;
}

// Drops in a row after the same kept package are one gap.
void SessionQueue::CountNotKept()
{
    ++m_nNotKept;
    std::vector<SessionGap>& gaps = m_queued.gaps;
    // With package 5 kept last, three drops make one gap {5, 3}; a drop after package 6 starts {6,
    // 1}. Since a take empties the list, one run of drops can span two batches.
    if (gaps.empty() || gaps.back().nAfterSeq != m_nSeq)
        gaps.push_back(SessionGap{m_nSeq, 0});
    ++gaps.back().nPackages;
}

// Neither counts toward the package limit nor wakes the taker, which finds the event at its next
// wake-up or timeout.
void SessionQueue::Push(const SessionEvent& ev, const unsigned char* pData)
{
    std::lock_guard lock(m_mutex);
    if (m_bClosed)
        return;
    SessionEvent queued = ev;
    queued.nDataBegin = m_queued.data.size();
    if (pData != nullptr)
        m_queued.data.insert(m_queued.data.end(), pData, pData + ev.nDataSize);
    m_queued.events.push_back(queued);
}

SessionQueue::Take SessionQueue::TakeAll(SessionBatch& batch, int nWaitMs)
{
    // Has to be empty before the swap below, or its old events would be queued again.
    batch.Clear();
    std::unique_lock lock(m_mutex);
    m_bTakerWaiting = true;
    m_cvQueued.wait_for(lock, std::chrono::milliseconds(nWaitMs),
                        [this] { return m_bClosed || HalfFullLocked(); });
    m_bTakerWaiting = false;
    // Leftovers go out first, even when closed; Closed is returned by the next call, once nothing
    // remains. Gaps alone are also worth taking.
    if (m_queued.events.empty() && m_queued.gaps.empty())
        return m_bClosed ? Take::Closed : Take::Idle;
    std::swap(batch, m_queued);
    m_nQueuedPackages = 0;
    return Take::Taken;
}

void SessionQueue::Close()
{
    std::lock_guard lock(m_mutex);
    m_bClosed = true;
    m_cvQueued.notify_one();
}

std::int64_t SessionQueue::LastSeq() const
{
    std::lock_guard lock(m_mutex);
    return m_nSeq;
}

bool SessionQueue::HalfFull() const
{
    std::lock_guard lock(m_mutex);
    return HalfFullLocked();
}

// Expects the mutex to be held; HalfFull would lock it a second time.
bool SessionQueue::HalfFullLocked() const
{
    return m_nQueuedPackages >= m_nCapacity / 2 || m_queued.data.size() >= m_nDataCapacity / 2;
}

std::uint64_t SessionQueue::NotKept() const
{
    std::lock_guard lock(m_mutex);
    return m_nNotKept;
}
