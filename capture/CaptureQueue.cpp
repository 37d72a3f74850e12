/*
 * Hands events and their bytes from the pushing side to a taker by swapping whole buffers, under
 * one mutex. Push blocks while either store lacks room, and TakeAll empties both at once. Close
 * and Discard release all waiters and refuse further pushes until Open.
 */
#include "capture/CaptureQueue.h"

#include <algorithm>
#include <chrono>
#include <utility>

// At least 1 each: with a capacity of 0 even an empty queue would count as half full.
CaptureQueue::CaptureQueue(std::size_t nCapacity, std::size_t nDataCapacity)
    : m_nCapacity(std::max<std::size_t>(nCapacity, 1)),
      m_nDataCapacity(std::max<std::size_t>(nDataCapacity, 1))
{
    ReserveBatch(m_queued);
}

void CaptureQueue::ReserveBatch(CaptureBatch& batch) const
{
    batch.events.reserve(m_nCapacity);
    batch.data.reserve(m_nDataCapacity);
}

void CaptureQueue::Open()
{
    std::lock_guard lock(m_mutex);
    m_queued.events.clear();
    m_queued.data.clear();
    m_bClosed = false;
}

bool CaptureQueue::HasRoom(std::size_t nData) const
{
    return m_queued.events.size() < m_nCapacity && m_queued.data.size() + nData <= m_nDataCapacity;
}

bool CaptureQueue::HalfFull() const
{
    return m_queued.events.size() * 2 >= m_nCapacity || m_queued.data.size() * 2 >= m_nDataCapacity;
}

bool CaptureQueue::TakerWakes() const
{
    return m_bClosed || (m_bWakeOnPush ? !m_queued.events.empty() : HalfFull());
}

bool CaptureQueue::Push(const CaptureEvent& ev, const unsigned char* pData)
{
    bool bWake = false;
    {
        std::unique_lock lock(m_mutex);
        // nDataSize must not exceed the byte capacity, or the event never fits and this waits
        // until the queue is closed.
        m_cvRoom.wait(lock, [this, &ev] { return m_bClosed || HasRoom(ev.nDataSize); });
        if (m_bClosed)
            return false;
        m_queued.events.push_back(ev);
        m_queued.events.back().nDataBegin = m_queued.data.size();
        m_queued.data.insert(m_queued.data.end(), pData, pData + ev.nDataSize);
        // One wake-up per wait of the taker.
        bWake = m_bTakerWaiting && TakerWakes();
        // Later pushes do not notify again until TakeAll sets this anew.
        m_bTakerWaiting = m_bTakerWaiting && !bWake;
    }
    if (bWake)
        m_cvQueued.notify_one();
    return true;
}

CaptureQueue::Take CaptureQueue::TakeAll(CaptureBatch& batch, int nWaitMs, bool bWakeOnPush)
{
    batch.events.clear();
    batch.data.clear();
    {
        std::unique_lock lock(m_mutex);
        m_bWakeOnPush = bWakeOnPush;
        m_bTakerWaiting = true;
        const auto wakes = [this] { return TakerWakes(); };
        if (nWaitMs < 0)
            m_cvQueued.wait(lock, wakes);
        else
            m_cvQueued.wait_for(lock, std::chrono::milliseconds(nWaitMs), wakes);
        m_bTakerWaiting = false;
        // After a timeout whatever is queued is taken, even below half. Closed is returned only
        // once nothing is left, so events pushed before Close still arrive.
        if (m_queued.events.empty())
            return m_bClosed ? Take::Closed : Take::Idle;
        // The taker's emptied vectors become the queue's with their capacity, so a batch prepared
        // by ReserveBatch keeps pushes from allocating.
        std::swap(m_queued.events, batch.events);
        std::swap(m_queued.data, batch.data);
    }
    m_cvRoom.notify_one();
    return Take::Taken;
}

void CaptureQueue::Close()
{
    {
        std::lock_guard lock(m_mutex);
        m_bClosed = true;
    }
    m_cvRoom.notify_all();
    m_cvQueued.notify_all();
}

void CaptureQueue::Discard()
{
    {
        std::lock_guard lock(m_mutex);
        m_bClosed = true;
        // Unlike after Close, the taker gets none of these.
        m_queued.events.clear();
        m_queued.data.clear();
    }
    m_cvRoom.notify_all();
    m_cvQueued.notify_all();
}
