#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "server/CaptureSink.h"

// One sink call of the worker, kept until the recorder's writer turns it into segments.
struct CaptureEvent {
    enum class Kind : std::uint8_t { Opened, Received, Sent, Closed };
    Kind kind = Kind::Opened;
    CaptureClose how = CaptureClose::PeerClosed;
    CaptureConnection conn;
    std::int64_t nTimeUs = 0;
    std::size_t nDataBegin = 0;  // the bytes received or sent, in CaptureBatch::data
    std::size_t nDataSize = 0;
};

struct CaptureBatch {
    std::vector<CaptureEvent> events;
    std::vector<unsigned char> data;

    const unsigned char* Data(const CaptureEvent& ev) const { return data.data() + ev.nDataBegin; }
};

// A bounded queue of sink calls from the worker to the recorder's writer, bounded both in
// calls and in bytes. A full queue holds the worker back: nothing is dropped while the queue
// is open. The writer swaps the whole queue out at once, and both stores are reserved in
// full up front, so that a push never allocates.
class CaptureQueue {
public:
    CaptureQueue(std::size_t nCapacity, std::size_t nDataCapacity);

    std::size_t DataCapacity() const { return m_nDataCapacity; }
    // Gives `batch` the same room as the queue, so that swapping keeps both stores whole.
    void ReserveBatch(CaptureBatch& batch) const;

    // Empties the queue and takes pushes again.
    void Open();
    // Waits for room, then queues `ev` with its nDataSize bytes from `pData` (at most
    // DataCapacity()). Returns false, having dropped it, when the queue is closed.
    bool Push(const CaptureEvent& ev, const unsigned char* pData);

    enum class Take { Taken, Idle, Closed };
    // Waits up to `nWaitMs` (-1: without limit), then empties `batch` and hands it everything
    // queued, oldest first. With `bWakeOnPush` the first push ends the wait; without, only a
    // queue half full does, so that a busy producer pays for no wake-up per call while the
    // batch gathers. Idle: nothing was queued. Closed: the queue is closed and empty.
    Take TakeAll(CaptureBatch& batch, int nWaitMs, bool bWakeOnPush);

    // Refuses pushes from now on and releases a waiting producer; what is queued stays for
    // TakeAll.
    void Close();
    // Closes the queue and drops what it holds.
    void Discard();

private:
    bool HasRoom(std::size_t nData) const;
    bool HalfFull() const;
    bool TakerWakes() const;

    std::mutex m_mutex;
    std::condition_variable m_cvQueued;
    std::condition_variable m_cvRoom;
    CaptureBatch m_queued;
    const std::size_t m_nCapacity;
    const std::size_t m_nDataCapacity;
    bool m_bClosed = true;
    bool m_bTakerWaiting = false;
    bool m_bWakeOnPush = true;
};
