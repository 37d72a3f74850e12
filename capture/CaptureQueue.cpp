#include "CaptureQueue.h"

#include <algorithm>
#include <chrono>
#include <utility>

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

bool CaptureQueue::Push(const CaptureEvent& ev, const unsigned char* pData)
{
    bool bWasEmpty = false;
    {
        std::unique_lock lock(m_mutex);
        m_cvRoom.wait(lock, [this, &ev] { return m_bClosed || HasRoom(ev.nDataSize); });
        if (m_bClosed)
            return false;
        bWasEmpty = m_queued.events.empty();
        m_queued.events.push_back(ev);
        m_queued.events.back().nDataBegin = m_queued.data.size();
        m_queued.data.insert(m_queued.data.end(), pData, pData + ev.nDataSize);
    }
    // The writer waits only for an empty queue, so only the first push after a take wakes it.
    if (bWasEmpty)
        m_cvQueued.notify_one();
    return true;
}

CaptureQueue::Take CaptureQueue::TakeAll(CaptureBatch& batch, int nWaitMs)
{
    batch.events.clear();
    batch.data.clear();
    {
        std::unique_lock lock(m_mutex);
        const auto ready = [this] { return m_bClosed || !m_queued.events.empty(); };
        if (nWaitMs < 0)
            m_cvQueued.wait(lock, ready);
        else
            m_cvQueued.wait_for(lock, std::chrono::milliseconds(nWaitMs), ready);
        if (m_queued.events.empty())
            return m_bClosed ? Take::Closed : Take::Idle;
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
        m_queued.events.clear();
        m_queued.data.clear();
    }
    m_cvRoom.notify_all();
    m_cvQueued.notify_all();
}
