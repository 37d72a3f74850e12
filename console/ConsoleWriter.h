// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: a writer thread of its own; lines are queued from any thread under its own mutex,
// which is taken inside the run's lock, never the other way.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Wakeup.h"

// Writes lines to standard output and standard error on a thread of its own, each line as
// soon as it is queued, in the order queued. A slow reader holds back whoever queues only
// once kMaxQueuedLines lines are waiting; no line is dropped while standard output is open
// and read. A reader that has stopped reading is given up on by Abandon.
class CConsoleWriter {
public:
    enum class Stream { Out, Err };
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxQueuedLines = 1024;

    CConsoleWriter();
    ~CConsoleWriter();
    CConsoleWriter(const CConsoleWriter&) = delete;
    CConsoleWriter& operator=(const CConsoleWriter&) = delete;

    // Queues `line` (without its line break); waits while the queue is full.
    void Queue(Stream stream, std::string_view line);
    // A package row on standard output; rows are what RowsNotWritten counts.
    void QueueRow(std::string_view line);
    // Queues without waiting for room, for the few texts of a stop that must not wait.
    void QueueNow(Stream stream, std::string_view line);

    // A run of lines in one text: consecutive lines of one stream form one part, written
    // with one write. The queue keeps two that swap, so lines are copied once and no
    // allocation is made per line once the buffers have grown; a producer gathers its lines
    // in one for QueueLines.
    struct Batch {
        struct Part {
            Stream stream;
            std::size_t nEnd;
        };
        std::string text;
        std::vector<Part> parts;
        std::vector<std::size_t> rowEnds;  // offset after each row's line break
        std::size_t nLines = 0;

        void Append(Stream stream, std::string_view line, bool bRow);
        // One line of two pieces.
        void Append(Stream stream, std::string_view head, std::string_view tail, bool bRow);
        void AppendAll(const Batch& other);
        void Clear();
    };

    // Queues every line of `lines` in their order with one look at the queue, then empties
    // it; waits while the queue is full.
    void QueueLines(Batch& lines);

    // Whether something queued has not been written yet.
    bool Pending();
    // Waits until everything queued so far is written or `deadline` passes, then ends the
    // writer thread: by Abandon when the deadline passed first. Returns whether all was written.
    bool Finish(Clock::time_point deadline);
    // Interrupts the write in progress, drops whatever is queued now or later, and ends the
    // writer thread.
    void Abandon();
    // Rows queued that did not reach their stream in whole.
    std::size_t RowsNotWritten();

    // Readable once a write to standard output has failed; later output lines are dropped.
    int OutputFailedFd() const { return m_outputFailed.Fd(); }
    int OutputError() const { return m_nOutputError.load(); }

private:
    void Add(Stream stream, std::string_view line, bool bRow, bool bWait);
    void Run();
    void WriteBatch();
    void GatherStreams();
    void WriteText(Stream stream, std::string_view text, const std::vector<std::size_t>& rowEnds);
    void CountRowsWritten(const std::vector<std::size_t>& rowEnds, std::size_t nUpTo);
    void EndThread();

    std::mutex m_mutex;
    std::condition_variable m_cvQueued;
    std::condition_variable m_cvRoom;
    std::condition_variable m_cvIdle;
    Batch m_queued;
    Batch m_writing;  // the writer thread's own; swapped with m_queued under m_mutex
    // Standard output and standard error are one open file, where the order between them
    // shows; apart, each stream's lines of a batch are gathered here for one write each.
    const bool m_bOneFile;
    std::string m_strOut;
    std::string m_strErr;
    std::vector<std::size_t> m_outRowEnds;
    const std::vector<std::size_t> m_noRows;
    bool m_bWriting = false;
    bool m_bFinishing = false;
    std::atomic<bool> m_bAbandoned{false};
    std::size_t m_nRowsQueued = 0;
    std::atomic<std::size_t> m_nRowsWritten{0};
    std::atomic<bool> m_bThreadEnded{false};
    std::size_t m_nRowCursor = 0;  // the writer thread's place in the row ends of its write
    std::atomic<int> m_nOutputError{0};
    Wakeup m_outputFailed;
    std::thread m_thread;
};
