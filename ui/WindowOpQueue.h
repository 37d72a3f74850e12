#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "server/WindowOps.h"
#include "protocol/PackageRecord.h"
#include "protocol/RowTexts.h"

// How a package row scrolls the table once it is in.
enum class RowScroll { None, OneRow, MeasureStepThenOneRow };

// One window operation of the worker, or a whole package row, carried to the GUI thread.
// Its bytes (a label's UTF-16 text, or a package's header and kept data) stay in the batch's
// byte store until the GUI thread knows what it shows.
struct QueuedWindowOp {
    enum class Kind { SetWindowText, PackageRow, ClientCount, ServerStopped };
    Kind kind = Kind::ServerStopped;
    int nId = 0;       // SetWindowText: the label
    int nClients = 0;  // ClientCount
    // PackageRow: the record without its bytes, where it goes, and the measured widths of
    // its eight cell texts.
    int nPackageIndex = 0;
    PackageSender sender;
    std::int64_t nArrivalMs = 0;
    int nIntervalMs = 0;
    PackageRowPlace place;
    RowScroll scroll = RowScroll::None;
    std::array<int, kColumnCount> widths{};
    std::size_t nByteBegin = 0;  // in WindowOpBatch::bytes
    std::size_t nBytes = 0;
};

struct WindowOpBatch {
    std::vector<QueuedWindowOp> ops;
    std::vector<unsigned char> bytes;

    const unsigned char* Bytes(const QueuedWindowOp& op) const { return bytes.data() + op.nByteBegin; }
    // Room for a whole queue up front: grown by doubling instead, the two stores that swap
    // would each copy into a larger one at some random point of a long run.
    void Reserve(std::size_t nOps, std::size_t nBytes)
    {
        ops.reserve(nOps);
        bytes.reserve(nBytes);
    }
};

// A bounded queue of window operations from one producer thread to the GUI thread, bounded
// both in operations and in bytes. A full queue holds the producer back; nothing is ever
// dropped until the queue is detached. The consumer swaps the whole queue out at once, so
// neither side copies or frees under the lock what the other made.
class WindowOpQueue {
public:
    WindowOpQueue(std::size_t nCapacity, std::size_t nByteCapacity);

    // Waits for room, then queues `op` with its `bytes`. Returns true when the consumer has
    // to be told that a batch began: the queue was idle before. Detached: drops `op` and
    // returns false.
    bool Push(const QueuedWindowOp& op, std::span<const unsigned char> bytes);

    // Empties `batch`, then hands it everything queued, oldest first, and the queue the
    // emptied storage. Returns false when nothing was queued: the queue is idle and the next
    // Push reports a new batch.
    bool TakeAll(WindowOpBatch& batch);

    // Drops what is queued and everything pushed later, and releases a waiting producer.
    void Detach();

private:
    bool HasRoom(std::size_t nBytes) const;

    std::mutex m_mutex;
    std::condition_variable m_cvRoom;
    WindowOpBatch m_queued;
    const std::size_t m_nCapacity;
    const std::size_t m_nByteCapacity;
    bool m_bBatchOpen = false;
    bool m_bDetached = false;
};
