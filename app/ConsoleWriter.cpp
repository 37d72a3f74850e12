/*
 * Passes lines from the queuing threads to one writer thread through two batches: callers append
 * to m_queued under m_mutex, and Run swaps it with m_writing and writes that without the lock.
 * m_cvQueued wakes the writer, m_cvRoom the callers held back by a full queue, and m_cvIdle a
 * waiting Finish. If the deadline passes first, Finish abandons the rest and gets the thread out
 * of a blocked write with a signal.
 */
#include "ConsoleWriter.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Sent to the writer thread to get it out of a write that a stalled reader keeps blocked.
constexpr int kInterruptSignal = SIGUSR1;

// Empty but needed: the default action of SIGUSR1 ends the process, and an ignored signal would
// not interrupt write.
void OnInterrupt(int)
{
}

// Without SA_RESTART, so that a blocked write returns with what it has written so far.
void InstallInterruptHandler()
{
    struct sigaction action{};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(kInterruptSignal, &action, nullptr);
}

}  // namespace

// Neighbouring lines for one stream share a part: "ab" and "c" to Out, then "d" to Err, give the
// text "ab\nc\nd\n" with parts ending at 5 and 7.
void CConsoleWriter::Batch::Append(Stream stream, std::string_view line, bool bRow)
{
    if (parts.empty() || parts.back().stream != stream)
        parts.push_back(Part{stream, text.size()});
    text.append(line);
    text += '\n';
    parts.back().nEnd = text.size();
    if (bRow)
        rowEnds.push_back(text.size());
    ++nLines;
}

void CConsoleWriter::Batch::Clear()
{
    text.clear();
    parts.clear();
    rowEnds.clear();
    nLines = 0;
}

CConsoleWriter::CConsoleWriter()
{
    // Installed before the thread exists, so that no interrupt can meet the default action.
    InstallInterruptHandler();
    m_thread = std::thread([this] { Run(); });
}

CConsoleWriter::~CConsoleWriter()
{
    // After an earlier Finish the thread is already joined; destroying a joinable one would call
    // std::terminate.
    if (m_thread.joinable())
        Finish(Clock::time_point::max());
}

void CConsoleWriter::Queue(Stream stream, std::string_view line)
{
    Add(stream, line, false, true);
}

void CConsoleWriter::QueueRow(std::string_view line)
{
    Add(Stream::Out, line, true, true);
}

void CConsoleWriter::QueueNow(Stream stream, std::string_view line)
{
    // Does not wait for room, so it can take the queue past kMaxQueuedLines.
    Add(stream, line, false, false);
}

void CConsoleWriter::Add(Stream stream, std::string_view line, bool bRow, bool bWait)
{
    std::unique_lock lock(m_mutex);
    // Counted before the wait, so a row given up while waiting still shows in RowsNotWritten.
    if (bRow)
        ++m_nRowsQueued;
    if (bWait) {
        m_cvRoom.wait(lock,
                      [this] { return m_queued.nLines < kMaxQueuedLines || m_bAbandoned.load(); });
    }
    if (m_bAbandoned.load())
        return;
    m_queued.Append(stream, line, bRow);
    m_cvQueued.notify_one();
}

bool CConsoleWriter::Pending()
{
    std::lock_guard lock(m_mutex);
    // Lines swapped out for writing are no longer in m_queued; m_bWriting stands for them.
    return m_queued.nLines > 0 || m_bWriting;
}

bool CConsoleWriter::Finish(Clock::time_point deadline)
{
    bool bWritten = true;
    {
        std::unique_lock lock(m_mutex);
        m_bFinishing = true;
        m_cvQueued.notify_one();
        auto idle = [this] { return (m_queued.nLines == 0 && !m_bWriting) || m_bAbandoned.load(); };
        if (deadline == Clock::time_point::max())
            m_cvIdle.wait(lock, idle);
        else
            bWritten = m_cvIdle.wait_until(lock, deadline, idle);
        // The wait also ends when the writer is abandoned, which is not a success.
        bWritten = bWritten && !m_bAbandoned.load();
    }
    if (bWritten)
        EndThread();
    else
        Abandon();
    return bWritten;
}

void CConsoleWriter::Abandon()
{
    {
        // Set under the lock, so that a waiter between its test and its sleep cannot miss the
        // wake-up.
        std::lock_guard lock(m_mutex);
        m_bAbandoned.store(true);
        m_cvQueued.notify_all();
        m_cvRoom.notify_all();
        m_cvIdle.notify_all();
    }
    // Repeated, because the signal may land just before the thread enters its next write.
    while (!m_bThreadEnded.load()) {
        ::pthread_kill(m_thread.native_handle(), kInterruptSignal);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EndThread();
}

std::size_t CConsoleWriter::RowsNotWritten()
{
    std::lock_guard lock(m_mutex);
    return m_nRowsQueued - m_nRowsWritten.load();
}

void CConsoleWriter::EndThread()
{
    if (m_thread.joinable())
        m_thread.join();
}

void CConsoleWriter::Run()
{
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            // Cleared under the same lock that guards the queue, so Finish cannot take a batch
            // still being written for idle.
            m_bWriting = false;
            m_cvIdle.notify_all();
            m_cvQueued.wait(lock, [this] {
                return m_queued.nLines > 0 || m_bFinishing || m_bAbandoned.load();
            });
            // An empty queue here means finishing: lines still queued are written first, unless
            // they were abandoned.
            if (m_queued.nLines == 0 || m_bAbandoned.load())
                break;
            std::swap(m_queued, m_writing);
            m_bWriting = true;
            m_cvRoom.notify_all();
        }
        WriteBatch();
        m_writing.Clear();
    }
    m_bThreadEnded.store(true);
}

// Each part is one write; the order of the parts keeps the order across the two streams, so
// a terminal showing both shows them as they came.
void CConsoleWriter::WriteBatch()
{
    // Row ends are offsets into this batch's text, so the cursor starts over.
    m_nRowCursor = 0;
    std::size_t nBegin = 0;
    for (const Batch::Part& part : m_writing.parts) {
        WritePart(part.stream, nBegin, part.nEnd);
        nBegin = part.nEnd;
    }
}

// No stdio buffer sits between a line and the reader.
void CConsoleWriter::WritePart(Stream stream, std::size_t nBegin, std::size_t nEnd)
{
    const bool bOut = stream == Stream::Out;
    if (bOut && m_nOutputError.load() != 0)
        return;
    const int fd = bOut ? STDOUT_FILENO : STDERR_FILENO;
    std::size_t nDone = nBegin;
    while (nDone < nEnd && !m_bAbandoned.load()) {
        const ssize_t n = ::write(fd, m_writing.text.data() + nDone, nEnd - nDone);
        // Back to the loop condition, where an interrupt from Abandon ends the write.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (bOut) {  // a failure on standard error has nowhere left to be reported
                // Stored before the signal, so that whoever it wakes finds the error.
                m_nOutputError.store(errno);
                m_outputFailed.Signal();
            }
            return;
        }
        nDone += static_cast<std::size_t>(n);
        if (bOut)
            CountRowsWritten(nDone);
    }
}

void CConsoleWriter::CountRowsWritten(std::size_t nUpTo)
{
    const std::vector<std::size_t>& rowEnds = m_writing.rowEnds;
    std::size_t nRows = 0;
    // A row counts once its line feed is out: with ends 3 and 8, reaching 5 counts one row and
    // reaching 8 later counts the other.
    for (; m_nRowCursor < rowEnds.size() && rowEnds[m_nRowCursor] <= nUpTo; ++m_nRowCursor)
        ++nRows;
    m_nRowsWritten.fetch_add(nRows);
}
