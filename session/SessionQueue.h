// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: pushed by the run's threads under the run's lock, one at a time; taken by the
// store's writer thread. Its own mutex, taken inside the run's lock and never the other way;
// a push never waits.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "server/ConnectionEvents.h"

// One sink call, kept until the store's writer puts it into the file.
struct SessionEvent {
    enum class Kind : std::uint8_t { RunStarted, RunStopped, Opened, Package, Closed, Layouts };
    Kind kind = Kind::Package;
    CloseReason reason = CloseReason::Stop;
    std::uint16_t nPort = 0;
    int nRowIndex = 0;
    std::int64_t nSeq = 0;
    std::uint64_t nConnection = 0;
    std::int64_t nTimeUs = 0;
    PackageSender sender;
    ConnectionTotals totals;
    PackageCheck check;  // a package's
    // A package's header and kept data, a connection's unfinished bytes, or the layouts'
    // text, in the batch.
    std::size_t nDataBegin = 0;
    std::size_t nDataSize = 0;
};

// Packages that did not fit into the queue, all after package `nAfterSeq`.
struct SessionGap {
    std::int64_t nAfterSeq = 0;
    std::uint64_t nPackages = 0;
};

struct SessionBatch {
    std::vector<SessionEvent> events;
    std::vector<unsigned char> data;
    std::vector<SessionGap> gaps;

    const unsigned char* Data(const SessionEvent& ev) const { return data.data() + ev.nDataBegin; }
    void Clear();
};

// The bounded queue from the worker(s) to the store's writer. A push never waits for room:
// a package that does not fit is counted in a gap instead, and kept packages are numbered
// 1, 2, 3 ... in the order they were pushed, under the lock, so that the numbers have no
// holes whichever thread pushes. Connection and run events always fit: they come at a
// person's pace and without them the packages could not be told apart.
class SessionQueue {
public:
    SessionQueue(std::size_t nCapacity, std::size_t nDataCapacity);

    void ReserveBatch(SessionBatch& batch) const;
    // Empties the queue and numbers from 1 again.
    void Open();

    // False when the package was not kept (counted in a gap).
    bool PushPackage(const PackageRecord& record);
    void Push(const SessionEvent& ev, const unsigned char* pData = nullptr);

    enum class Take { Taken, Idle, Closed };
    // Waits up to `nWaitMs` or until the queue is half full or closed, then hands `batch`
    // (emptied first) everything queued. Closed: closed and nothing left.
    Take TakeAll(SessionBatch& batch, int nWaitMs);

    // Wakes the writer to take what is left; pushes after it are not kept.
    void Close();

    std::int64_t LastSeq() const;
    // Half of the packages or half of the bytes: the writer takes the queue from here on.
    bool HalfFull() const;
    std::uint64_t NotKept() const;

private:
    void CountNotKept();
    bool HalfFullLocked() const;

    mutable std::mutex m_mutex;
    std::condition_variable m_cvQueued;
    SessionBatch m_queued;
    std::size_t m_nQueuedPackages = 0;
    const std::size_t m_nCapacity;
    const std::size_t m_nDataCapacity;
    std::int64_t m_nSeq = 0;
    std::uint64_t m_nNotKept = 0;
    bool m_bClosed = true;  // until Open
    bool m_bTakerWaiting = false;
};
