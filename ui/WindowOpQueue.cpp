#include "WindowOpQueue.h"

#include <algorithm>
#include <utility>

WindowOpQueue::WindowOpQueue(std::size_t nCapacity, std::size_t nTextCapacity)
    : m_nCapacity(std::max<std::size_t>(nCapacity, 1)), m_nTextCapacity(nTextCapacity)
{
    m_queued.Reserve(m_nCapacity, m_nTextCapacity);
}

// A text longer than the whole budget still goes through, alone.
bool WindowOpQueue::HasRoom(std::size_t nText) const
{
    return m_queued.ops.size() < m_nCapacity &&
           (m_queued.ops.empty() || m_queued.text.size() + nText <= m_nTextCapacity);
}

bool WindowOpQueue::Push(const QueuedWindowOp& op, std::u16string_view text)
{
    std::unique_lock lock(m_mutex);
    m_cvRoom.wait(lock, [this, &text] { return m_bDetached || HasRoom(text.size()); });
    if (m_bDetached)
        return false;
    m_queued.ops.push_back(op);
    m_queued.ops.back().nTextBegin = m_queued.text.size();
    m_queued.text.insert(m_queued.text.end(), text.begin(), text.end());
    const bool bNewBatch = !m_bBatchOpen;
    m_bBatchOpen = true;
    return bNewBatch;
}

bool WindowOpQueue::TakeAll(WindowOpBatch& batch)
{
    batch.ops.clear();
    batch.text.clear();
    {
        std::lock_guard lock(m_mutex);
        m_bBatchOpen = false;
        if (m_queued.ops.empty())
            return false;
        std::swap(m_queued.ops, batch.ops);
        std::swap(m_queued.text, batch.text);
    }
    m_cvRoom.notify_one();
    return true;
}

void WindowOpQueue::Detach()
{
    {
        std::lock_guard lock(m_mutex);
        m_bDetached = true;
        m_queued.ops.clear();
        m_queued.text.clear();
        m_bBatchOpen = false;
    }
    m_cvRoom.notify_all();
}

bool WindowOpQueue::IsDetached() const
{
    std::lock_guard lock(m_mutex);
    return m_bDetached;
}
