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
    Stop();
    m_path = path;
    auto pWriter = std::make_unique<SessionWriter>();
    {
        std::lock_guard lock(m_errorMutex);
        m_lastError.clear();
    }
    if (!pWriter->Create(path) || !m_checkpointer.Start(path)) {
        std::lock_guard lock(m_errorMutex);
        m_lastError = pWriter->IsOpen() ? m_checkpointer.LastError() : pWriter->LastError();
        return false;
    }
    m_pWriter = std::move(pWriter);
    m_queue.Open();
    m_bOpen = true;
    m_thread = std::thread([this] { Run(); });
    return true;
}

bool SessionStore::Stop()
{
    if (!m_thread.joinable())
        return LastError().empty();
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
    SessionBatch batch;
    m_queue.ReserveBatch(batch);
    for (;;) {
        const SessionQueue::Take take = m_queue.TakeAll(batch, kTakeEveryMs);
        if (take == SessionQueue::Take::Closed)
            return;
        if (take == SessionQueue::Take::Taken && !m_pWriter->Write(batch)) {
            std::lock_guard lock(m_errorMutex);
            if (m_lastError.empty())
                m_lastError = m_pWriter->LastError();
        }
    }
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

void SessionStore::Closed(const ConnectionEnd& end)
{
    SessionEvent ev;
    ev.kind = SessionEvent::Kind::Closed;
    ev.nConnection = end.nConnection;
    ev.reason = end.reason;
    ev.nTimeUs = end.nTimeUs;
    ev.totals = end.totals;
    ev.nDataSize = end.nUnfinished;
    m_queue.Push(ev, end.pUnfinished);
}
