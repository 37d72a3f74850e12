// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

// What a SwapQueue hands its consumer: the entries, oldest first, and the bytes each one
// brought, kept in one store. An entry names its bytes by nByteBegin and nBytes.
template <class Entry>
struct SwapBatch {
    std::vector<Entry> entries;
    std::vector<unsigned char> bytes;

    const unsigned char* Bytes(const Entry& entry) const { return bytes.data() + entry.nByteBegin; }
};

enum class SwapPush { Dropped, Queued, BatchBegun };
enum class SwapTake { Taken, Idle, Closed };
// When a consumer waiting in TakeAll is woken: by the first push, or only once the queue is
// half full, so that a busy producer pays for no wake-up per push while the batch gathers.
enum class SwapWake { OnPush, HalfFull };

// A bounded queue of entries with their bytes from its producers to one consumer thread,
// bounded both in entries and in bytes. Pushes may come from several threads, one at a time:
// the caller serialises them (the server's threads push under their run's lock), which is
// also what keeps the entries in the order they were pushed. A full queue holds the producer
// back: nothing is dropped while the queue is open. An entry larger than the whole byte
// budget still goes through, alone. The consumer swaps the whole queue out at once, so
// neither side copies or frees under the lock what the other made; with both stores reserved
// in full up front (ReserveBatch), a push never allocates.
template <class Entry>
class SwapQueue {
public:
    using Batch = SwapBatch<Entry>;

    SwapQueue(std::size_t nCapacity, std::size_t nByteCapacity)
        : m_nCapacity(std::max<std::size_t>(nCapacity, 1)),
          m_nByteCapacity(std::max<std::size_t>(nByteCapacity, 1))
    {
        ReserveBatch(m_queued);
    }

    std::size_t ByteCapacity() const { return m_nByteCapacity; }
    // Gives `batch` the same room as the queue, so that swapping keeps both stores whole.
    void ReserveBatch(Batch& batch) const
    {
        batch.entries.reserve(m_nCapacity);
        batch.bytes.reserve(m_nByteCapacity);
    }

    // Empties the queue and takes pushes again.
    void Open()
    {
        std::lock_guard lock(m_mutex);
        DropQueued();
        m_bClosed = false;
    }

    // A producer's look at the queue kept across several pushes (a receive's rows), so that
    // the queue is locked once for all of them; Release ends it. The consumer's take waits
    // meanwhile, except while the producer waits for room.
    class Hold {
        friend class SwapQueue;
        std::unique_lock<std::mutex> lock;
    };

    // Waits for room, then queues `entry` with `bytes`. BatchBegun: the queue was idle
    // before, so a consumer that does not wait in TakeAll has to be told. Dropped: the queue
    // is closed.
    SwapPush Push(const Entry& entry, std::span<const unsigned char> bytes)
    {
        Hold hold;
        return Push(hold, entry, bytes);
    }
    // The same, within `hold`: the queue stays locked after it until Release.
    SwapPush Push(Hold& hold, const Entry& entry, std::span<const unsigned char> bytes)
    {
        if (!hold.lock.owns_lock())
            hold.lock = std::unique_lock(m_mutex);
        m_cvRoom.wait(hold.lock, [this, &bytes] { return m_bClosed || HasRoom(bytes.size()); });
        if (m_bClosed)
            return SwapPush::Dropped;
        Entry& queued = m_queued.entries.emplace_back(entry);
        queued.nByteBegin = m_queued.bytes.size();
        queued.nBytes = bytes.size();
        m_queued.bytes.insert(m_queued.bytes.end(), bytes.begin(), bytes.end());
        const bool bBegun = !m_bBatchOpen;
        m_bBatchOpen = true;
        // One wake-up per wait of the consumer.
        if (m_bTakerWaiting && TakerWakes()) {
            m_bTakerWaiting = false;
            m_cvQueued.notify_one();
        }
        return bBegun ? SwapPush::BatchBegun : SwapPush::Queued;
    }
    void Release(Hold& hold)
    {
        if (hold.lock.owns_lock())
            hold.lock.unlock();
    }

    // Waits up to `nWaitMs` (0: not at all, -1: without limit) as `wake` says, then empties
    // `batch` and hands it everything queued, and the queue the emptied storage. Idle:
    // nothing was queued, and the next push begins a batch. Closed: closed and empty.
    SwapTake TakeAll(Batch& batch, int nWaitMs = 0, SwapWake wake = SwapWake::OnPush)
    {
        batch.entries.clear();
        batch.bytes.clear();
        {
            std::unique_lock lock(m_mutex);
            if (nWaitMs != 0)
                WaitToTake(lock, nWaitMs, wake);
            m_bBatchOpen = false;
            if (m_queued.entries.empty())
                return m_bClosed ? SwapTake::Closed : SwapTake::Idle;
            std::swap(m_queued.entries, batch.entries);
            std::swap(m_queued.bytes, batch.bytes);
        }
        m_cvRoom.notify_one();
        return SwapTake::Taken;
    }

    // Refuses pushes from now on and releases a waiting producer; what is queued stays for
    // TakeAll.
    void Close() { CloseAnd(false); }
    // Closes the queue and drops what it holds.
    void Discard() { CloseAnd(true); }

private:
    bool HasRoom(std::size_t nBytes) const
    {
        return m_queued.entries.size() < m_nCapacity &&
               (m_queued.entries.empty() || m_queued.bytes.size() + nBytes <= m_nByteCapacity);
    }
    bool HalfFull() const
    {
        return m_queued.entries.size() * 2 >= m_nCapacity ||
               m_queued.bytes.size() * 2 >= m_nByteCapacity;
    }
    bool TakerWakes() const
    {
        return m_bClosed || (m_wake == SwapWake::OnPush ? !m_queued.entries.empty() : HalfFull());
    }
    void WaitToTake(std::unique_lock<std::mutex>& lock, int nWaitMs, SwapWake wake)
    {
        m_wake = wake;
        m_bTakerWaiting = true;
        const auto wakes = [this] { return TakerWakes(); };
        if (nWaitMs < 0)
            m_cvQueued.wait(lock, wakes);
        else
            m_cvQueued.wait_for(lock, std::chrono::milliseconds(nWaitMs), wakes);
        m_bTakerWaiting = false;
    }
    void DropQueued()
    {
        m_queued.entries.clear();
        m_queued.bytes.clear();
        m_bBatchOpen = false;
    }
    void CloseAnd(bool bDrop)
    {
        {
            std::lock_guard lock(m_mutex);
            m_bClosed = true;
            if (bDrop)
                DropQueued();
        }
        m_cvRoom.notify_all();
        m_cvQueued.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cvQueued;
    std::condition_variable m_cvRoom;
    Batch m_queued;
    const std::size_t m_nCapacity;
    const std::size_t m_nByteCapacity;
    bool m_bClosed = false;
    bool m_bBatchOpen = false;
    bool m_bTakerWaiting = false;
    SwapWake m_wake = SwapWake::OnPush;
};
