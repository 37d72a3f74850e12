// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/CaptureRecorder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "capture/CaptureFlows.h"

namespace {

using Clock = std::chrono::steady_clock;

// While calls keep coming, the writer takes them this often rather than at each call, and a
// recording that has gone quiet this long is flushed; a busy one is flushed once a second.
constexpr int kGatherMs = 5;
constexpr auto kBusyFlushInterval = std::chrono::seconds(1);

}  // namespace

CaptureRecorder::CaptureRecorder(std::size_t nQueuedCalls, std::size_t nQueuedBytes)
    : m_queue(nQueuedCalls, nQueuedBytes)
{
}

CaptureRecorder::~CaptureRecorder()
{
    Stop();
}

bool CaptureRecorder::Start(const std::string& path)
{
    std::lock_guard control(m_controlMutex);
    StopWriter();
    if (const int nError = m_file.Open(path); nError != 0) {
        // A FIFO without a reader: opened without blocking, it is refused at once.
        if (nError == ENXIO)
            SetLastError("nobody reads " + path);
        else
            SetLastError(nError);
        return false;
    }
    m_failed.Drain();
    m_bWriteFailed.store(false);
    {
        std::lock_guard lock(m_textMutex);
        m_path = path;
        m_lastError.clear();
    }
    m_queue.Open();
    // Before the writer starts, so that a write failing at once is not undone here.
    m_bRecording.store(true);
    m_writer = std::thread([this] { Run(); });
    return true;
}

bool CaptureRecorder::Stop()
{
    std::lock_guard control(m_controlMutex);
    StopWriter();
    return !m_bWriteFailed.load();
}

void CaptureRecorder::StopSoon()
{
    m_file.CutAt(PcapFile::Clock::now() + kStopDrain);
}

void CaptureRecorder::StopWriter()
{
    if (!m_writer.joinable())
        return;
    m_bRecording.store(false);
    StopSoon();
    m_queue.Close();
    m_writer.join();
    if (const std::uint64_t nLost = m_file.BytesNotWritten(); nLost != 0 && !m_bWriteFailed) {
        SetLastError("the file was not read for " + std::to_string(kStopDrain.count()) +
                     " s after the stop; " + std::to_string(nLost) +
                     (nLost == 1 ? " byte was" : " bytes were") + " not written");
        m_bWriteFailed.store(true);
    }
}

std::string CaptureRecorder::Path() const
{
    std::lock_guard lock(m_textMutex);
    return m_path;
}

std::string CaptureRecorder::LastError() const
{
    std::lock_guard lock(m_textMutex);
    return m_lastError;
}

void CaptureRecorder::SetLastError(int nError)
{
    SetLastError(std::string(std::strerror(nError)));
}

void CaptureRecorder::SetLastError(std::string text)
{
    std::lock_guard lock(m_textMutex);
    m_lastError = std::move(text);
}

// The queue's lock orders everything else between the worker and the writer, so the flag
// needs no ordering of its own: a call that sees it late is dropped by the closed queue.
void CaptureRecorder::Opened(const CaptureConnection& conn, std::int64_t nTimeUs)
{
    if (!m_bRecording.load(std::memory_order_relaxed))
        return;
    CaptureEvent ev;
    ev.kind = CaptureEvent::Kind::Opened;
    ev.conn = conn;
    ev.nTimeUs = nTimeUs;
    m_queue.Push(ev, {});
}

void CaptureRecorder::Received(const CaptureConnection& conn, const unsigned char* pData,
                                std::size_t nSize, std::int64_t nTimeUs)
{
    PushBytes(CaptureEvent::Kind::Received, conn, pData, nSize, nTimeUs);
}

void CaptureRecorder::Sent(const CaptureConnection& conn, const unsigned char* pData,
                            std::size_t nSize, std::int64_t nTimeUs)
{
    PushBytes(CaptureEvent::Kind::Sent, conn, pData, nSize, nTimeUs);
}

void CaptureRecorder::Closed(const CaptureConnection& conn, CaptureClose how,
                              std::int64_t nTimeUs)
{
    if (!m_bRecording.load(std::memory_order_relaxed))
        return;
    CaptureEvent ev;
    ev.kind = CaptureEvent::Kind::Closed;
    ev.how = how;
    ev.conn = conn;
    ev.nTimeUs = nTimeUs;
    m_queue.Push(ev, {});
}

// A chunk larger than the queue's byte store goes in pieces, each one event of its own, so
// that the store never grows.
void CaptureRecorder::PushBytes(CaptureEvent::Kind kind, const CaptureConnection& conn,
                                 const unsigned char* pData, std::size_t nSize,
                                 std::int64_t nTimeUs)
{
    if (!m_bRecording.load(std::memory_order_relaxed))
        return;
    CaptureEvent ev;
    ev.kind = kind;
    ev.conn = conn;
    ev.nTimeUs = nTimeUs;
    std::size_t nDone = 0;
    do {
        const std::size_t nPiece = std::min(nSize - nDone, m_queue.ByteCapacity());
        if (m_queue.Push(ev, {pData + nDone, nPiece}) == SwapPush::Dropped)
            return;
        nDone += nPiece;
    } while (nDone < nSize);
}

void CaptureRecorder::Run()
{
    CaptureFlows flows(m_file);
    CaptureBatch batch;
    m_queue.ReserveBatch(batch);
    Clock::time_point lastFlush = Clock::now();
    bool bUnflushed = false;
    for (;;) {
        // Only after a quiet gather, with the file flushed, does the writer sleep until called.
        const SwapTake take = bUnflushed ? m_queue.TakeAll(batch, kGatherMs, SwapWake::HalfFull)
                                         : m_queue.TakeAll(batch, -1, SwapWake::OnPush);
        if (take == SwapTake::Closed)
            break;
        if (take == SwapTake::Taken) {
            for (const CaptureEvent& ev : batch.entries)
                flows.Write(ev, batch.Bytes(ev));
            bUnflushed = true;
        }
        int nError = m_file.WriteError();
        const Clock::time_point now = Clock::now();
        const bool bFlush =
            take == SwapTake::Idle || now - lastFlush >= kBusyFlushInterval;
        if (nError != 0 || (bUnflushed && bFlush)) {
            nError = m_file.Flush();
            lastFlush = now;
            bUnflushed = false;
        }
        if (nError != 0)
            return Fail(nError);
    }
    if (const int nError = m_file.Close(); nError != 0)
        Fail(nError);
}

// The reason is in place before anyone can see the recording stopped.
void CaptureRecorder::Fail(int nError)
{
    SetLastError(nError);
    m_bWriteFailed.store(true);
    m_bRecording.store(false);
    m_queue.Discard();
    m_file.Close();
    m_failed.Signal();
}
