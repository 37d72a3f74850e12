/*
 * Passes operations and their bytes between threads by swapping whole buffers under one mutex.
 * Push waits while the queue is full and returns true only when its entry opens a batch; TakeAll
 * empties the queue and closes that batch. After Detach, Push stores nothing.
 */
#include "ui/WindowOpQueue.h"

#include <algorithm>
#include <utility>

WindowOpQueue::WindowOpQueue(std::size_t nCapacity, std::size_t nByteCapacity)
    : m_nCapacity(std::max<std::size_t>(nCapacity, 1)), m_nByteCapacity(nByteCapacity)
{
    m_queued.Reserve(m_nCapacity, m_nByteCapacity);
}

// An entry larger than the whole budget still goes through, alone.
bool WindowOpQueue::HasRoom(std::size_t nBytes) const
{
    return m_queued.ops.size() < m_nCapacity &&
           (m_queued.ops.empty() || m_queued.bytes.size() + nBytes <= m_nByteCapacity);
}

bool WindowOpQueue::Push(const QueuedWindowOp& op, std::span<const unsigned char> bytes)
{
    std::unique_lock lock(m_mutex);
    m_cvRoom.wait(lock, [this, &bytes] { return m_bDetached || HasRoom(bytes.size()); });
    if (m_bDetached)
        return false;
    m_queued.ops.push_back(op);
    // Read before the insert below: with 10 bytes stored, a 4-byte entry begins at 10.
    m_queued.ops.back().nByteBegin = m_queued.bytes.size();
    m_queued.ops.back().nBytes = bytes.size();
    m_queued.bytes.insert(m_queued.bytes.end(), bytes.begin(), bytes.end());
    const bool bNewBatch = !m_bBatchOpen;
    m_bBatchOpen = true;
    return bNewBatch;
}

bool WindowOpQueue::TakeAll(WindowOpBatch& batch)
{
    batch.ops.clear();
    batch.bytes.clear();
    {
        std::lock_guard lock(m_mutex);
        // Cleared even when nothing is queued, so the next stored entry reports a new batch.
        m_bBatchOpen = false;
        if (m_queued.ops.empty())
            return false;
        // The queue takes over the caller's buffers, which is why they were cleared first.
        std::swap(m_queued.ops, batch.ops);
        std::swap(m_queued.bytes, batch.bytes);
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
        m_queued.bytes.clear();
        m_bBatchOpen = false;
    }
    // Wakes every blocked Push, so each sees the flag and returns false.
    m_cvRoom.notify_all();
}
