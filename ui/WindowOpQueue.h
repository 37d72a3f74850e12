#pragma once

#include <QString>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

// One window operation of the worker, carried to the GUI thread.
struct QueuedWindowOp {
    enum class Kind { SetWindowText, DeleteItem, InsertItem, SetPackageCell, ScrollOneRow,
                      ServerStopped };
    Kind kind = Kind::ServerStopped;
    int nA = 0;      // control identifier, row, or 1 when the scroll step is to be measured
    int nB = 0;      // column
    int nWidth = 0;  // measured width of `text`
    QString text;
};

// A bounded queue of window operations from one producer thread to the GUI thread, bounded
// both in operations and in characters of text. A full queue holds the producer back;
// nothing is ever dropped until the queue is detached.
class WindowOpQueue {
public:
    WindowOpQueue(std::size_t nCapacity, std::size_t nTextCapacity);

    // Waits for room. Returns true when the consumer has to be told that a batch began:
    // the queue was idle before this operation. Detached: drops `op` and returns false.
    bool Push(QueuedWindowOp&& op);

    // Moves up to `nMax` operations, oldest first, to the end of `ops`. Returns true while
    // more remain; on false the queue is idle and the next Push reports a new batch.
    bool TakeSome(std::vector<QueuedWindowOp>& ops, std::size_t nMax);

    // Drops what is queued and everything pushed later, and releases a waiting producer.
    void Detach();
    bool IsDetached() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cvRoom;
    std::vector<QueuedWindowOp> m_ring;
    std::size_t m_nHead = 0;
    std::size_t m_nCount = 0;
    const std::size_t m_nTextCapacity;
    std::size_t m_nTextQueued = 0;
    bool m_bBatchOpen = false;
    bool m_bDetached = false;
};
