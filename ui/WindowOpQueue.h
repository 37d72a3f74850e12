#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include "PackageTableModel.h"

// One window operation of the worker, or a whole package row, carried to the GUI thread.
// Texts stay in the batch's text store until the GUI thread knows which ones it shows.
struct QueuedWindowOp {
    enum class Kind { SetWindowText, PackageRow, ServerStopped };
    Kind kind = Kind::ServerStopped;
    int nA = 0;  // control identifier, or the row inserted or set
    // PackageRow: an optional DeleteItem(nDeleteRow), an optional InsertItem(nA), the first
    // nCells cells of row nA in column order, and an optional scroll (2: step measured first).
    bool bDelete = false;
    int nDeleteRow = 0;
    bool bInsert = false;
    int nCells = 0;
    int nScroll = 0;
    std::size_t nTextBegin = 0;  // the texts, one after another, in WindowOpBatch::text
    std::array<int, kColumnCount> lengths{};
    std::array<int, kColumnCount> widths{};  // measured widths of the cell texts
};

struct WindowOpBatch {
    std::vector<QueuedWindowOp> ops;
    std::vector<char16_t> text;

    const char16_t* Text(const QueuedWindowOp& op) const { return text.data() + op.nTextBegin; }
    // Room for a whole queue up front: grown by doubling instead, the two stores that swap
    // would each copy into a larger one at some random point of a long run.
    void Reserve(std::size_t nOps, std::size_t nText)
    {
        ops.reserve(nOps);
        text.reserve(nText);
    }
};

// A bounded queue of window operations from one producer thread to the GUI thread, bounded
// both in operations and in characters of text. A full queue holds the producer back;
// nothing is ever dropped until the queue is detached. The consumer swaps the whole queue
// out at once, so neither side copies or frees under the lock what the other made.
class WindowOpQueue {
public:
    WindowOpQueue(std::size_t nCapacity, std::size_t nTextCapacity);

    // Waits for room, then queues `op` with `text`, the texts its lengths count. Returns true
    // when the consumer has to be told that a batch began: the queue was idle before.
    // Detached: drops `op` and returns false.
    bool Push(const QueuedWindowOp& op, std::u16string_view text);

    // Empties `batch`, then hands it everything queued, oldest first, and the queue the
    // emptied storage. Returns false when nothing was queued: the queue is idle and the next
    // Push reports a new batch.
    bool TakeAll(WindowOpBatch& batch);

    // Drops what is queued and everything pushed later, and releases a waiting producer.
    void Detach();
    bool IsDetached() const;

private:
    bool HasRoom(std::size_t nText) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_cvRoom;
    WindowOpBatch m_queued;
    const std::size_t m_nCapacity;
    const std::size_t m_nTextCapacity;
    bool m_bBatchOpen = false;
    bool m_bDetached = false;
};
