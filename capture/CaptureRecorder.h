// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: the sink calls come from the run's threads under the run's lock and may wait while
// the queue is full (back-pressure: nothing recorded is lost); the writer thread is the
// recorder's own; Start, Stop and the queries come from the front end.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "capture/CaptureQueue.h"
#include "capture/PcapFile.h"
#include "platform/Wakeup.h"
#include "server/CaptureSink.h"

// Records what the worker tells its capture sink into a pcap file of IPv4/TCP segments. The
// sink calls only copy into a bounded queue; a writer thread of the recording makes the
// segments and writes them, and flushes the file at least once a second. While no recording
// runs a sink call costs one atomic load. Start, Stop and the queries may be called from any
// thread, also while the worker is in a sink call.
class CaptureRecorder : public CaptureSink {
public:
    static constexpr std::size_t kQueuedCalls = 16384;
    static constexpr std::size_t kQueuedBytes = 4 * 1024 * 1024;

    explicit CaptureRecorder(std::size_t nQueuedCalls = kQueuedCalls,
                              std::size_t nQueuedBytes = kQueuedBytes);
    // Stops a running recording, so that its file is complete.
    ~CaptureRecorder() override;
    CaptureRecorder(const CaptureRecorder&) = delete;
    CaptureRecorder& operator=(const CaptureRecorder&) = delete;

    // Ends a running recording, then creates or truncates `path` and records into it from
    // now on. Returns false, with the reason in LastError(), when the file cannot be opened.
    bool Start(const std::string& path);
    // Writes everything queued, closes the file and ends the writer thread. What a stalled
    // reader (a FIFO's) has not taken within kStopDrain is given up: the file is cut after its
    // last whole record. Returns false, with the reason in LastError(), when the recording
    // ended because a write failed or was cut.
    bool Stop();
    // A stop is under way (the server's, before its last sink calls): from now on, what is
    // queued has kStopDrain to be written before the recording is cut.
    void StopSoon();

    static constexpr std::chrono::seconds kStopDrain{2};

    bool IsRecording() const { return m_bRecording.load(); }
    // The file of the running or the last recording.
    std::string Path() const;
    // Why the last Start or recording failed, as the system words it; "" when neither did.
    std::string LastError() const;
    // Readable once a recording has ended by itself because a write failed (the worker goes
    // on, its sink calls do nothing); stays readable until the next Start.
    int FailedFd() const { return m_failed.Fd(); }

    void Opened(const CaptureConnection& conn, std::int64_t nTimeUs) override;
    void Received(const CaptureConnection& conn, const unsigned char* pData, std::size_t nSize,
                  std::int64_t nTimeUs) override;
    void Sent(const CaptureConnection& conn, const unsigned char* pData, std::size_t nSize,
              std::int64_t nTimeUs) override;
    void Closed(const CaptureConnection& conn, CaptureClose how, std::int64_t nTimeUs) override;
    bool Recording() const override { return m_bRecording.load(std::memory_order_relaxed); }

private:
    void PushBytes(CaptureEvent::Kind kind, const CaptureConnection& conn,
                   const unsigned char* pData, std::size_t nSize, std::int64_t nTimeUs);
    void StopWriter();
    void Run();
    void Fail(int nError);
    void SetLastError(int nError);
    void SetLastError(std::string text);

    std::atomic<bool> m_bRecording{false};
    CaptureQueue m_queue;
    PcapFile m_file;  // the writer thread's while it runs
    Wakeup m_failed;
    std::atomic<bool> m_bWriteFailed{false};
    std::mutex m_controlMutex;  // one Start or Stop at a time
    mutable std::mutex m_textMutex;
    std::string m_path;
    std::string m_lastError;
    std::thread m_writer;
};
