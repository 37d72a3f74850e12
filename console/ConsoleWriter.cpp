// SPDX-License-Identifier: GPL-3.0-or-later
#include "console/ConsoleWriter.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Sent to the writer thread to get it out of a write that a stalled reader keeps blocked.
constexpr int kInterruptSignal = SIGUSR1;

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

bool SameOpenFile(int fdA, int fdB)
{
    struct stat a{};
    struct stat b{};
    return ::fstat(fdA, &a) == 0 && ::fstat(fdB, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

}  // namespace

void CConsoleWriter::Batch::Append(Stream stream, std::string_view line, bool bRow)
{
    Append(stream, line, {}, bRow);
}

void CConsoleWriter::Batch::Append(Stream stream, std::string_view head, std::string_view tail,
                                   bool bRow)
{
    if (parts.empty() || parts.back().stream != stream)
        parts.push_back(Part{stream, text.size()});
    text.append(head);
    text.append(tail);
    text += '\n';
    parts.back().nEnd = text.size();
    if (bRow)
        rowEnds.push_back(text.size());
    ++nLines;
}

// The parts and row ends of `other` move with its text.
void CConsoleWriter::Batch::AppendAll(const Batch& other)
{
    const std::size_t nShift = text.size();
    text.append(other.text);
    for (const Part& part : other.parts) {
        if (parts.empty() || parts.back().stream != part.stream)
            parts.push_back(Part{part.stream, nShift + part.nEnd});
        else
            parts.back().nEnd = nShift + part.nEnd;
    }
    for (const std::size_t nRowEnd : other.rowEnds)
        rowEnds.push_back(nShift + nRowEnd);
    nLines += other.nLines;
}

void CConsoleWriter::Batch::Clear()
{
    text.clear();
    parts.clear();
    rowEnds.clear();
    nLines = 0;
}

CConsoleWriter::CConsoleWriter() : m_bOneFile(SameOpenFile(STDOUT_FILENO, STDERR_FILENO))
{
    InstallInterruptHandler();
    m_thread = std::thread([this] { Run(); });
}

CConsoleWriter::~CConsoleWriter()
{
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
    Add(stream, line, false, false);
}

void CConsoleWriter::Add(Stream stream, std::string_view line, bool bRow, bool bWait)
{
    std::unique_lock lock(m_mutex);
    if (bRow)
        ++m_nRowsQueued;
    if (bWait) {
        m_cvRoom.wait(lock,
                      [this] { return m_queued.nLines < kMaxQueuedLines || m_bAbandoned.load(); });
    }
    if (m_bAbandoned.load())
        return;
    // The writer looks at the queue again after every write, so only an empty queue can
    // have it asleep.
    const bool bWasEmpty = m_queued.nLines == 0;
    m_queued.Append(stream, line, bRow);
    if (bWasEmpty)
        m_cvQueued.notify_one();
}

void CConsoleWriter::QueueLines(Batch& lines)
{
    if (lines.nLines == 0)
        return;
    {
        std::unique_lock lock(m_mutex);
        m_nRowsQueued += lines.rowEnds.size();
        m_cvRoom.wait(lock,
                      [this] { return m_queued.nLines < kMaxQueuedLines || m_bAbandoned.load(); });
        if (!m_bAbandoned.load()) {
            const bool bWasEmpty = m_queued.nLines == 0;
            m_queued.AppendAll(lines);
            if (bWasEmpty)
                m_cvQueued.notify_one();
        }
    }
    lines.Clear();
}

bool CConsoleWriter::Pending()
{
    std::lock_guard lock(m_mutex);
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
            m_bWriting = false;
            m_cvIdle.notify_all();
            m_cvQueued.wait(lock, [this] {
                return m_queued.nLines > 0 || m_bFinishing || m_bAbandoned.load();
            });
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

// One file: the batch goes out as it is, in one write, so a terminal showing both streams
// shows the lines as they came. Apart, each stream's lines go in one write; the stream of the
// batch's last line goes last, so whoever waits for that line finds the other's lines out.
void CConsoleWriter::WriteBatch()
{
    m_nRowCursor = 0;
    if (m_bOneFile && m_nOutputError.load() == 0) {
        WriteText(Stream::Out, m_writing.text, m_writing.rowEnds);
        return;
    }
    GatherStreams();
    const bool bErrLast = !m_writing.parts.empty() && m_writing.parts.back().stream == Stream::Err;
    if (!bErrLast)
        WriteText(Stream::Err, m_strErr, m_noRows);
    WriteText(Stream::Out, m_strOut, m_outRowEnds);
    if (bErrLast)
        WriteText(Stream::Err, m_strErr, m_noRows);
}

// The rows' ends move with their parts into the gathered output text.
void CConsoleWriter::GatherStreams()
{
    m_strOut.clear();
    m_strErr.clear();
    m_outRowEnds.clear();
    const std::vector<std::size_t>& rowEnds = m_writing.rowEnds;
    std::size_t nRow = 0;
    std::size_t nBegin = 0;
    for (const Batch::Part& part : m_writing.parts) {
        const std::string_view text(m_writing.text.data() + nBegin, part.nEnd - nBegin);
        if (part.stream == Stream::Out) {
            const std::size_t nShift = m_strOut.size();
            for (; nRow < rowEnds.size() && rowEnds[nRow] <= part.nEnd; ++nRow)
                m_outRowEnds.push_back(rowEnds[nRow] - nBegin + nShift);
            m_strOut.append(text);
        } else {
            m_strErr.append(text);
        }
        nBegin = part.nEnd;
    }
}

// No stdio buffer sits between a line and the reader.
void CConsoleWriter::WriteText(Stream stream, std::string_view text,
                               const std::vector<std::size_t>& rowEnds)
{
    const bool bOut = stream == Stream::Out;
    if (bOut && m_nOutputError.load() != 0)
        return;
    const int fd = bOut ? STDOUT_FILENO : STDERR_FILENO;
    std::size_t nDone = 0;
    while (nDone < text.size() && !m_bAbandoned.load()) {
        const ssize_t n = ::write(fd, text.data() + nDone, text.size() - nDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (bOut) {  // a failure on standard error has nowhere left to be reported
                m_nOutputError.store(errno);
                m_outputFailed.Signal();
            }
            return;
        }
        nDone += static_cast<std::size_t>(n);
        if (bOut)
            CountRowsWritten(rowEnds, nDone);
    }
}

void CConsoleWriter::CountRowsWritten(const std::vector<std::size_t>& rowEnds, std::size_t nUpTo)
{
    std::size_t nRows = 0;
    for (; m_nRowCursor < rowEnds.size() && rowEnds[m_nRowCursor] <= nUpTo; ++m_nRowCursor)
        ++nRows;
    m_nRowsWritten.fetch_add(nRows);
}
