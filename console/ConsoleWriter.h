// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: a writer thread of its own; lines are queued from any thread under its own mutex,
// which is taken inside the run's lock, never the other way. A row set is taken before the
// run's lock and may wait for one to be given back.

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Wakeup.h"

class CConsoleRowSet;

// Writes lines to standard output and standard error on a thread of its own, each line as
// soon as it is queued, in the order queued. A slow reader holds back whoever queues only
// once kMaxQueuedLines lines are waiting, or once all kRowSets row sets are out; no line is
// dropped while standard output is open and read. A reader that has stopped reading is given
// up on by Abandon.
class CConsoleWriter {
public:
    enum class Stream { Out, Err };
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxQueuedLines = 1024;
    static constexpr std::size_t kRowSets = 32;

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
        // A row set's lines, which come before part nPart.
        struct RowSetAt {
            std::size_t nPart;
            CConsoleRowSet* pRows;
        };
        std::string text;
        std::vector<Part> parts;
        std::vector<RowSetAt> rowSets;
        std::vector<std::size_t> rowEnds;  // offset after each row's line break
        std::size_t nLines = 0;

        void Append(Stream stream, std::string_view line, bool bRow);
        // One line of two pieces.
        void Append(Stream stream, std::string_view head, std::string_view tail, bool bRow);
        // `other` holds no row sets.
        void AppendAll(const Batch& other);
        void AppendRowSet(CConsoleRowSet& rows);
        // Whether the last lines are a row set's.
        bool EndsInRowSet() const { return !rowSets.empty() && rowSets.back().nPart == parts.size(); }
        void Clear();
    };

    // Queues every line of `lines` in their order with one look at the queue, then empties
    // it; waits while the queue is full.
    void QueueLines(Batch& lines);

    // A row set to fill, emptied; waits while every set is out. None once abandoned.
    CConsoleRowSet* TakeRowSet();
    // Queues the set's lines, each row's interval line and then its row; the writer gives
    // the set back once they are written. Does not wait: the sets bound themselves.
    void QueueRowSet(CConsoleRowSet& rows);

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
    // Lines to write with writev: long ones where they stand in the batch and its row sets,
    // short ones copied together, since a piece each costs more than the copy. The ends of the
    // rows among them are offsets into everything they hold.
    struct Pieces {
        struct Piece {
            const char* p;        // nullptr: in `copied`, from nCopied
            std::size_t nCopied;
            std::size_t nLen;
        };
        std::vector<Piece> pieces;
        std::string copied;
        std::vector<iovec> iov;
        std::size_t nBytes = 0;
        std::vector<std::size_t> rowEnds;

        void Add(std::string_view text);
        // The pieces as writev takes them, once all are added.
        void MakeIov();
        void Clear();
    };

    void GiveBackRowSets();
    void WriteBatch();
    void GatherPieces(bool bTogether);
    void GatherRowSet(CConsoleRowSet& rows, bool bTogether);
    void WritePieces(Stream stream, Pieces& pieces);
    void CountRowsWritten(const std::vector<std::size_t>& rowEnds, std::size_t nUpTo);
    void EndThread();

    std::mutex m_mutex;
    std::condition_variable m_cvQueued;
    std::condition_variable m_cvRoom;
    std::condition_variable m_cvIdle;
    Batch m_queued;
    Batch m_writing;  // the writer thread's own; swapped with m_queued under m_mutex
    // Standard output and standard error are one open file, where the order between them
    // shows; apart, each stream's lines of a batch are gathered for one writev each.
    const bool m_bOneFile;
    Pieces m_out;
    Pieces m_err;
    // The row sets have a lock of their own, so that taking one does not wait for the queue.
    std::mutex m_rowSetMutex;
    std::vector<std::unique_ptr<CConsoleRowSet>> m_rowSets;
    std::vector<CConsoleRowSet*> m_freeRowSets;  // the last given back at the end
    std::condition_variable m_cvRowSetFree;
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
