#include "WindowOpQueue.h"

#include <algorithm>

WindowOpQueue::WindowOpQueue(std::size_t nCapacity) : m_ring(std::max<std::size_t>(nCapacity, 1))
{
}

bool WindowOpQueue::Push(QueuedWindowOp&& op)
{
    std::unique_lock lock(m_mutex);
    m_cvRoom.wait(lock, [this] { return m_bDetached || m_nCount < m_ring.size(); });
    if (m_bDetached)
        return false;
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
        m_bBatchOpen = false;
    }
    m_cvRoom.notify_all();
}

bool WindowOpQueue::IsDetached() const
{
    std::lock_guard lock(m_mutex);
    return m_bDetached;
}
