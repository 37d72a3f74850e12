// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/SessionStore.h"

#include "session/SessionWriter.h"

namespace {

// The writer takes the queue at least this often, so that a commit comes every ~0.2 s.
constexpr int kTakeEveryMs = 200;

}  // namespace

SessionStore::SessionStore(std::size_t nQueuedPackages, std::size_t nQueuedBytes)
    : m_queue(nQueuedPackages, nQueuedBytes)
{
}

SessionStore::~SessionStore()
{
    Stop();
}

bool SessionStore::Start(const std::string& path)
{
    // Ends a session still running; assigning to m_thread while it is joinable would terminate the
    // process.
    Stop();
    m_path = path;
    auto pWriter = std::make_unique<SessionWriter>();
    {
        std::lock_guard lock(m_errorMutex);
        m_lastError.clear();
        m_trouble.clear();
    }
    m_nLost = 0;
    m_bFileDeleted = false;
    // The checkpointer gets the path only after the writer has created the file there. On failure
    // IsOpen() tells which of the two failed, and m_pWriter, the queue and m_bOpen are not
    // touched.
    if (!pWriter->Create(path) || !m_checkpointer.Start(path)) {
        std::lock_guard lock(m_errorMutex);
        m_lastError = pWriter->IsOpen() ? m_checkpointer.LastError() : pWriter->LastError();
        return false;
    }
    // Writer and queue must be in place before the thread starts, since Run uses m_pWriter without
    // a lock and ends once the queue reports Closed.
    m_pWriter = std::move(pWriter);
    m_queue.Open();
    m_bOpen = true;
    m_thread = std::thread([this] { Run(); });
    return true;
}

bool SessionStore::Stop()
{
    // A joinable thread is the mark of a running session, so a second Stop, such as the
    // destructor's, only repeats the result.
    if (!m_thread.joinable())
        return LastError().empty();
    // Closing the queue is what lets Run return, so it comes before the join; the writer is closed
    // only after the join, because the thread uses it until then.
    m_queue.Close();
    m_thread.join();
    m_checkpointer.Stop();
    m_pWriter->Close();
    m_pWriter.reset();
    m_bOpen = false;
    return LastError().empty();
}

std::string SessionStore::LastError() const
{
    std::lock_guard lock(m_errorMutex);
    return m_lastError;
}

void SessionStore::Run()
{
    // One batch serves all rounds, its room reserved up front.
    SessionBatch batch;
    m_queue.ReserveBatch(batch);
    for (;;) {
        const SessionQueue::Take take = m_queue.TakeAll(batch, kTakeEveryMs);
        if (take == SessionQueue::Take::Closed)
            return;
        // While writes fail, an idle moment is a chance to tell the lost packages once there
        // is room again.
        if (take == SessionQueue::Take::Taken)
            Write(batch);
        else if (m_pWriter->HasHeld())
            Write(SessionBatch{});
        CheckDeleted();
    }
}

// Told once: the file cannot come back.
void SessionStore::CheckDeleted()
{
    if (m_bFileDeleted || !m_pWriter->FileDeleted())
        return;
    m_bFileDeleted = true;
    m_troubleChanged.Signal();
}

// m_lastError keeps the first failure until the next Start, and Stop reports it; m_trouble follows
// the present state. When a full disk gets room again, Trouble() goes back to "" but Stop() still
// returns false.
void SessionStore::Write(const SessionBatch& batch)
{
    const bool bWritten = m_pWriter->Write(batch);
    m_nLost = m_pWriter->Lost();
    std::lock_guard lock(m_errorMutex);
    if (!bWritten && m_lastError.empty())
        m_lastError = m_pWriter->Failure();
    // Signals only when the text changes, so a run of batches failing for the same reason wakes
    // the front end once.
    if (m_pWriter->Failure() != m_trouble) {
        m_trouble = m_pWriter->Failure();
        m_troubleChanged.Signal();
    }
}

std::string SessionStore::Trouble() const
{
    std::lock_guard lock(m_errorMutex);
    return m_trouble;
}

std::uint64_t SessionStore::NotKept() const
{
    // Adds what the queue had no room for to what the writer lost. The second count is refreshed
    // after each write, so the sum can lag a little.
    return m_queue.NotKept() + m_nLost.load();
}

void SessionStore::RunStarted(std::uint16_t nPort, std::int64_t nTimeUs)
{
    SessionEvent ev;
    ev.kind = SessionEvent::Kind::RunStarted;
    ev.nPort = nPort;
    ev.nTimeUs = nTimeUs;
    m_queue.Push(ev);
}

void SessionStore::RunStopped(std::int64_t nTimeUs)
{
    SessionEvent ev;
    ev.kind = SessionEvent::Kind::RunStopped;
    ev.nTimeUs = nTimeUs;
    m_queue.Push(ev);
}

void SessionStore::Opened(std::uint64_t nConnection, const PackageSender& sender,
                           std::int64_t nTimeUs)
{
    SessionEvent ev;
    ev.kind = SessionEvent::Kind::Opened;
    ev.nConnection = nConnection;
    ev.sender = sender;
    ev.nTimeUs = nTimeUs;
    m_queue.Push(ev);
}

void SessionStore::Package(const PackageRecord& record)
{
    m_queue.PushPackage(record);
}

void SessionStore::Refused(std::uint64_t nConnection, const PackageSender& sender,
                           std::int64_t nTimeUs)
{
    Opened(nConnection, sender, nTimeUs);
    ConnectionEnd end;
    end.nConnection = nConnection;
    end.reason = CloseReason::NotAllowed;
    end.nTimeUs = nTimeUs;
    Closed(end);
}

void SessionStore::Closed(const ConnectionEnd& end)
{
    SessionEvent ev;
    ev.kind = SessionEvent::Kind::Closed;
    ev.nConnection = end.nConnection;
    ev.reason = end.reason;
    ev.nTimeUs = end.nTimeUs;
    ev.totals = end.totals;
    // nDataSize is the number of bytes behind the pointer handed to Push, so the two must agree.
    ev.nDataSize = end.nUnfinished;
    m_queue.Push(ev, end.pUnfinished);
}

void SessionStore::LayoutsInEffect(const std::string& json, std::int64_t nTimeUs)
{
    SessionEvent ev;
    ev.kind = SessionEvent::Kind::Layouts;
    ev.nTimeUs = nTimeUs;
    ev.nDataSize = json.size();
    m_queue.Push(ev, reinterpret_cast<const unsigned char*>(json.data()));
}
