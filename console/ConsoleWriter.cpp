// SPDX-License-Identifier: GPL-3.0-or-later
#include "console/ConsoleWriter.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "console/ConsoleRowSet.h"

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
    if (parts.empty() || parts.back().stream != stream || EndsInRowSet())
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
        if (parts.empty() || parts.back().stream != part.stream || EndsInRowSet())
            parts.push_back(Part{part.stream, nShift + part.nEnd});
        else
            parts.back().nEnd = nShift + part.nEnd;
    }
    for (const std::size_t nRowEnd : other.rowEnds)
        rowEnds.push_back(nShift + nRowEnd);
    nLines += other.nLines;
}

void CConsoleWriter::Batch::AppendRowSet(CConsoleRowSet& rows)
{
    rowSets.push_back(RowSetAt{parts.size(), &rows});
    nLines += 2 * rows.Rows();
}

void CConsoleWriter::Batch::Clear()
{
    text.clear();
    parts.clear();
    rowSets.clear();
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

CConsoleRowSet* CConsoleWriter::TakeRowSet()
{
    std::unique_lock lock(m_rowSetMutex);
    m_cvRowSetFree.wait(lock, [this] {
        return !m_freeRowSets.empty() || m_rowSets.size() < kRowSets || m_bAbandoned.load();
    });
    if (m_bAbandoned.load())
        return nullptr;
    if (m_freeRowSets.empty()) {
        m_rowSets.push_back(std::make_unique<CConsoleRowSet>());
        m_freeRowSets.push_back(m_rowSets.back().get());
    }
    CConsoleRowSet* pRows = m_freeRowSets.back();
    m_freeRowSets.pop_back();
    lock.unlock();
    pRows->Clear();
    return pRows;
}

void CConsoleWriter::QueueRowSet(CConsoleRowSet& rows)
{
    std::lock_guard lock(m_mutex);
    m_nRowsQueued += rows.Rows();
    if (m_bAbandoned.load())
        return;
    const bool bWasEmpty = m_queued.nLines == 0;
    m_queued.AppendRowSet(rows);
    if (bWasEmpty)
        m_cvQueued.notify_one();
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
    {
        std::lock_guard lock(m_rowSetMutex);
        m_cvRowSetFree.notify_all();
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
        GiveBackRowSets();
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
    }
    m_bThreadEnded.store(true);
}

void CConsoleWriter::GiveBackRowSets()
{
    if (!m_writing.rowSets.empty()) {
        std::lock_guard lock(m_rowSetMutex);
        for (const Batch::RowSetAt& at : m_writing.rowSets)
            m_freeRowSets.push_back(at.pRows);
        m_cvRowSetFree.notify_all();
    }
    m_writing.Clear();
}

// One file: the batch goes out as it stands, in order, so a terminal showing both streams
// shows the lines as they came. Apart, each stream's lines go in one writev; the stream of the
// batch's last line goes last, so whoever waits for that line finds the other's lines out.
void CConsoleWriter::WriteBatch()
{
    m_nRowCursor = 0;
    const bool bTogether = m_bOneFile && m_nOutputError.load() == 0;
    GatherPieces(bTogether);
    if (bTogether) {
        WritePieces(Stream::Out, m_out);
        return;
    }
    const bool bErrLast = !m_writing.EndsInRowSet() && !m_writing.parts.empty() &&
                          m_writing.parts.back().stream == Stream::Err;
    if (!bErrLast)
        WritePieces(Stream::Err, m_err);
    WritePieces(Stream::Out, m_out);
    if (bErrLast)
        WritePieces(Stream::Err, m_err);
}

void CConsoleWriter::Pieces::Add(std::string_view text)
{
    constexpr std::size_t kCopiedBelow = 256;
    if (text.empty())
        return;
    nBytes += text.size();
    Piece* pLast = pieces.empty() ? nullptr : &pieces.back();
    if (text.size() < kCopiedBelow) {
        if (pLast == nullptr || pLast->p != nullptr)
            pieces.push_back(Piece{nullptr, copied.size(), 0});
        pieces.back().nLen += text.size();
        copied.append(text);
    } else if (pLast != nullptr && pLast->p != nullptr && pLast->p + pLast->nLen == text.data()) {
        pLast->nLen += text.size();
    } else {
        pieces.push_back(Piece{text.data(), 0, text.size()});
    }
}

void CConsoleWriter::Pieces::MakeIov()
{
    iov.clear();
    for (const Piece& piece : pieces) {
        const char* p = piece.p != nullptr ? piece.p : copied.data() + piece.nCopied;
        iov.push_back(iovec{const_cast<char*>(p), piece.nLen});
    }
}

void CConsoleWriter::Pieces::Clear()
{
    pieces.clear();
    copied.clear();
    nBytes = 0;
    rowEnds.clear();
}

// The rows' ends move with their parts into the pieces of their stream.
void CConsoleWriter::GatherPieces(bool bTogether)
{
    m_out.Clear();
    m_err.Clear();
    const std::vector<std::size_t>& rowEnds = m_writing.rowEnds;
    std::size_t nRow = 0;
    std::size_t nBegin = 0;
    std::size_t nSet = 0;
    const auto gatherRowSetsBefore = [&](std::size_t nPart) {
        for (; nSet < m_writing.rowSets.size() && m_writing.rowSets[nSet].nPart == nPart; ++nSet)
            GatherRowSet(*m_writing.rowSets[nSet].pRows, bTogether);
    };
    for (std::size_t nPart = 0; nPart < m_writing.parts.size(); ++nPart) {
        gatherRowSetsBefore(nPart);
        const Batch::Part& part = m_writing.parts[nPart];
        const std::string_view text(m_writing.text.data() + nBegin, part.nEnd - nBegin);
        if (part.stream == Stream::Out || bTogether) {
            for (; nRow < rowEnds.size() && rowEnds[nRow] <= part.nEnd; ++nRow)
                m_out.rowEnds.push_back(rowEnds[nRow] - nBegin + m_out.nBytes);
            m_out.Add(text);
        } else {
            m_err.Add(text);
        }
        nBegin = part.nEnd;
    }
    gatherRowSetsBefore(m_writing.parts.size());
}

void CConsoleWriter::GatherRowSet(CConsoleRowSet& rows, bool bTogether)
{
    rows.Finish();
    if (!bTogether)
        m_err.Add(rows.IntervalLines());
    for (std::size_t i = 0; i < rows.Rows(); ++i) {
        if (bTogether)
            m_out.Add(rows.IntervalLine(i));
        m_out.Add(rows.RowLine(i));
        m_out.rowEnds.push_back(m_out.nBytes);
    }
}

// No stdio buffer sits between a line and the reader.
void CConsoleWriter::WritePieces(Stream stream, Pieces& pieces)
{
    const bool bOut = stream == Stream::Out;
    if (bOut && m_nOutputError.load() != 0)
        return;
    const int fd = bOut ? STDOUT_FILENO : STDERR_FILENO;
    pieces.MakeIov();
    std::vector<iovec>& iov = pieces.iov;
    std::size_t nAt = 0;
    std::size_t nDone = 0;
    while (nAt < iov.size() && !m_bAbandoned.load()) {
        const int nCount = static_cast<int>(std::min<std::size_t>(iov.size() - nAt, IOV_MAX));
        const ssize_t n = ::writev(fd, iov.data() + nAt, nCount);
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
            CountRowsWritten(pieces.rowEnds, nDone);
        for (auto nLeft = static_cast<std::size_t>(n); nLeft > 0;) {
            iovec& piece = iov[nAt];
            const std::size_t nTaken = std::min(nLeft, piece.iov_len);
            piece.iov_base = static_cast<char*>(piece.iov_base) + nTaken;
            piece.iov_len -= nTaken;
            nLeft -= nTaken;
            if (piece.iov_len == 0)
                ++nAt;
        }
    }
}

void CConsoleWriter::CountRowsWritten(const std::vector<std::size_t>& rowEnds, std::size_t nUpTo)
{
    std::size_t nRows = 0;
    for (; m_nRowCursor < rowEnds.size() && rowEnds[m_nRowCursor] <= nUpTo; ++m_nRowCursor)
        ++nRows;
    m_nRowsWritten.fetch_add(nRows);
}
