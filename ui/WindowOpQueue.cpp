#include "WindowOpQueue.h"

#include <algorithm>

WindowOpQueue::WindowOpQueue(std::size_t nCapacity, std::size_t nTextCapacity)
    : m_ring(std::max<std::size_t>(nCapacity, 1)), m_nTextCapacity(nTextCapacity)
{
}

bool WindowOpQueue::Push(QueuedWindowOp&& op)
{
    const std::size_t nText = static_cast<std::size_t>(op.text.size());
    std::unique_lock lock(m_mutex);
    // A text longer than the whole budget still goes through, alone.
    m_cvRoom.wait(lock, [this, nText] {
        return m_bDetached || (m_nCount < m_ring.size() &&
                               (m_nCount == 0 || m_nTextQueued + nText <= m_nTextCapacity));
    });
    if (m_bDetached)
        return false;
    m_nTextQueued += nText;
    m_ring[(m_nHead + m_nCount) % m_ring.size()] = std::move(op);
    ++m_nCount;
    const bool bNewBatch = !m_bBatchOpen;
    m_bBatchOpen = true;
    return bNewBatch;
}

bool WindowOpQueue::TakeSome(std::vector<QueuedWindowOp>& ops, std::size_t nMax)
{
    std::lock_guard lock(m_mutex);
    const std::size_t nTake = std::min(nMax, m_nCount);
    for (std::size_t i = 0; i < nTake; ++i) {
        m_nTextQueued -= static_cast<std::size_t>(m_ring[m_nHead].text.size());
        ops.push_back(std::move(m_ring[m_nHead]));
        m_nHead = (m_nHead + 1) % m_ring.size();
    }
    m_nCount -= nTake;
    if (nTake > 0)
        m_cvRoom.notify_one();
    m_bBatchOpen = m_nCount > 0;
    return m_bBatchOpen;
}

void WindowOpQueue::Detach()
{
    {
        std::lock_guard lock(m_mutex);
        m_bDetached = true;
        for (QueuedWindowOp& op : m_ring)
            op.text = QString();
        m_nCount = 0;
        m_nTextQueued = 0;
        m_bBatchOpen = false;
    }
    m_cvRoom.notify_all();
}

bool WindowOpQueue::IsDetached() const
{
    std::lock_guard lock(m_mutex);
    return m_bDetached;
}
