// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/ServerWorker.h"

#include <netinet/in.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>

#include "platform/TimerSlack.h"
#include "server/ErrorLog.h"
#include "server/PackageRowAppender.h"
#include "server/PeerSender.h"
#include "server/ResponseRulesSlot.h"
#include "server/RunClock.h"
#include "server/WindowOps.h"

namespace {

// A pass that completed fewer packages than this was a light one: the clients write a few
// packages per send, and each send would wake the worker again at once.
constexpr int kLightPassPackages = 8;
// Packages of fewer bytes than this on average are framed and their rows made under the run's
// lock unless the worker's last rows waited for it: for one worker alone, a set of rows made
// beforehand costs such rows more than it moves out.
constexpr int kPrepareAheadBytes = 256;
// After a light pass the worker rests this long, so that the next sends pile up and one
// receive takes them together.
constexpr auto kLightPassRest = std::chrono::microseconds(30);
// The kernel's default slack of 50 us would make that rest nearly three times as long, and a
// row that comes during it later by as much.
constexpr unsigned long kTimerSlackNs = 1000;

CloseReason CloseAfterError(int nError)
{
    return nError == ECONNRESET || nError == EPIPE ? CloseReason::PeerReset : CloseReason::Error;
}

CaptureClose CaptureCloseFor(CloseReason reason)
{
    switch (reason) {
    case CloseReason::PeerClosed: return CaptureClose::PeerClosed;
    case CloseReason::PeerReset: return CaptureClose::PeerReset;
    default: return CaptureClose::ServerClosed;
    }
}

}  // namespace

ServerWorker::ServerWorker(RunShared& shared, WorkerInbox& inbox)
    : m_shared(shared), m_inbox(inbox),
      m_nReadAheadSize(std::max(shared.ReceiveSize(), kDefaultReceiveSize)),
      m_pReadAhead(std::make_unique_for_overwrite<unsigned char[]>(
          static_cast<std::size_t>(m_nReadAheadSize)))
{
}

void ServerWorker::Run()
{
    m_owner = std::this_thread::get_id();
    SetOwnTimerSlackNs(kTimerSlackNs);
    SocketSetAdd(fdSocket, m_inbox.wake.Fd());
    for (;;) {
        // Before the sets are built, so that no ready set names a socket a command closed.
        m_bInboxClosed = TakeInbox();
        RunCommands();
        ReleaseDueAnswers();
        BuildSets();
        const int nReady = WaitForSockets(&fdRead, &fdSend, &fdException, WaitTimeoutMs(), -1);
        if (Abandon())
            break;
        if (fdSocket.fd_count == 1 && Exit() && m_bInboxClosed)
            break;
        // After the wait, so that rules swapped during it answer what it brought.
        RefreshRules();
        m_nPassPackages = 0;
        if (nReady > 0)
            Pass();
        if (m_bAbandoned)
            break;
        CloseExpired();
        CloseAfterStopGrace();
        RestAfterLightPass();
    }
    RefuseLeftCommands();
    CloseAll();
    const Locked lock(m_shared);
    ++m_shared.State(lock).nWorkersEnded;
    m_shared.WakeAccept().Signal();
}

std::uint32_t ServerWorker::DeadlineMs() const
{
    return static_cast<std::uint32_t>(std::max(m_shared.Timings().nPackageDeadlineMs, 0));
}

// The wait overwrites the sets, so they are rebuilt from fdSocket before every wait.
void ServerWorker::BuildSets()
{
    const bool bExit = Exit();
    if (bExit && !m_bStopSeen) {
        m_bStopSeen = true;
        m_dwStopTick = GetTickCount();
    }
    SocketSetClear(fdRead);
    SocketSetClear(fdSend);
    fdException = fdSocket;
    SocketSetAdd(fdRead, fdSocket.fd_array[0]);
    const std::uint32_t dwNow = GetTickCount();
    for (int i = 1; i < fdSocket.fd_count; ++i) {
        const SOCKET s = fdSocket.fd_array[i];
        ClientState& client = m_clients[i];
        HoldReading(client, dwNow);
        if (!client.bReadingHeld)
            SocketSetAdd(fdRead, s);
        if (bExit || client.nPending > 0 || client.answers.OwesBytes())
            SocketSetAdd(fdSend, s);
    }
}

// While the server does not read a client, its package's deadline does not run: the time held
// is added to the deadline once reading goes on.
void ServerWorker::HoldReading(ClientState& client, std::uint32_t dwNow)
{
    const bool bHold = client.answers.HoldsReading();
    if (bHold && !client.bReadingHeld)
        client.dwHeldTick = dwNow;
    else if (!bHold && client.bReadingHeld)
        client.dwFirstByteTick += dwNow - client.dwHeldTick;
    client.bReadingHeld = bHold;
}

bool ServerWorker::PastDeadline(const ClientState& client, std::uint32_t dwNow) const
{
    return client.framer.InPackage() && !client.bReadingHeld &&
           MsLeft(client.dwFirstByteTick, DeadlineMs(), dwNow) == 0;
}

// Shortened to whatever falls due first: the end of the stop's grace, a package deadline or
// a delayed answer.
int ServerWorker::WaitTimeoutMs() const
{
    if (fdSocket.fd_count == 1 && Exit() && m_bInboxClosed)
        return 0;
    const std::uint32_t dwNow = GetTickCount();
    int nMs = m_shared.Timings().nWaitTimeoutMs;
    if (m_bStopSeen)
        nMs = std::min(nMs, MsLeft(m_dwStopTick, kStopGraceMs, dwNow));
    for (int i = 1; i < fdSocket.fd_count; ++i) {
        const ClientState& client = m_clients[i];
        if (client.framer.InPackage() && !client.bReadingHeld)
            nMs = std::min(nMs, MsLeft(client.dwFirstByteTick, DeadlineMs(), dwNow));
        if (client.answers.HasDelayed())
            nMs = std::min(nMs, client.answers.MsToFirstDue(dwNow));
    }
    return nMs;
}

// Close does not move nEntry back: the entry that slides into place is served next pass.
void ServerWorker::Pass()
{
    for (int nEntry = 0; nEntry < fdSocket.fd_count; ++nEntry) {
        ServeEntry(nEntry);
        if (m_bAbandoned || Abandon()) {
            m_bAbandoned = true;
            return;
        }
    }
}

// The inbox is taken at the top of every loop; its descriptor only ends the wait.
void ServerWorker::ServeEntry(int nEntry)
{
    if (nEntry > 0)
        ServeClient(nEntry);
    else if (SocketSetHas(fdRead, fdSocket.fd_array[0]))
        m_inbox.wake.Drain();
}

// Urgent data closes the connection, after the packages sent before it.
void ServerWorker::ServeClient(int nEntry)
{
    const SOCKET s = fdSocket.fd_array[nEntry];
    const bool bUrgent = SocketSetHas(fdException, s);
    if (bUrgent) {
        if (!ReceiveUpToUrgentMark(nEntry))
            return;
    } else if (SocketSetHas(fdRead, s) && Receive(nEntry) == Took::Closed) {
        return;
    }
    if (SocketSetHas(fdSend, s) && !WriteTest(nEntry))
        return;
    if (bUrgent) {
        LogErrorMessage("Out-of-band data received");
        Close(nEntry, CloseReason::Urgent);
    }
}

// Adds what the acceptor handed over since the last look and takes the commands routed
// here, which may name those connections. Returns whether the inbox is closed: nothing more
// comes.
bool ServerWorker::TakeInbox()
{
    m_handed.clear();
    m_commands.clear();
    bool bClosed = false;
    {
        std::lock_guard lock(m_inbox.mutex);
        m_handed.swap(m_inbox.queued);
        m_commands.swap(m_inbox.commands);
        bClosed = m_inbox.bClosed;
    }
    for (const HandedOver& connection : m_handed)
        AddClient(connection);
    return bClosed;
}

// The worker is ending: what it was handed is still taken in (and closed with the rest), and
// every command still waiting is told as failed, here or by the acceptor, never twice.
void ServerWorker::RefuseLeftCommands()
{
    std::vector<ClientCommand> left;
    {
        std::lock_guard lock(m_inbox.mutex);
        m_handed.swap(m_inbox.queued);
        left.swap(m_inbox.commands);
        m_inbox.bEnded = true;
    }
    for (const HandedOver& connection : m_handed)
        AddClient(connection);
    m_handed.clear();
    for (const ClientCommand& command : left)
        m_shared.TellCommandFailed(command.nConnection, "the server is stopping");
}

// A receive of another worker that got to the rows first may have come a little later; its
// rows' time is then this receive's too, so that the rows' times never go back. A clock set
// back is followed.
std::int64_t ServerWorker::RowArrivalUs(const Locked& lock, std::int64_t nArrivalUs)
{
    constexpr std::int64_t kMaxOvertakeUs = 1000000;
    const std::int64_t nLastUs = m_shared.State(lock).nLastArrivalUs;
    return nArrivalUs < nLastUs && nLastUs - nArrivalUs < kMaxOvertakeUs ? nLastUs : nArrivalUs;
}

// A receive that starts at the urgent mark steps over the urgent byte and forgets it, so the
// mark is asked for before each; one that starts before the mark stops there. False when the
// socket has been closed.
bool ServerWorker::ReceiveUpToUrgentMark(int nEntry)
{
    const SOCKET s = fdSocket.fd_array[nEntry];
    while (AtUrgentMark(s) == 0) {
        const Took took = Receive(nEntry);
        if (took == Took::Closed)
            return false;
        if (took == Took::Nothing)
            break;
    }
    return true;
}

// One receive, which never waits: a client whose package is still coming holds up nobody.
Took ServerWorker::Receive(int nEntry)
{
    const int n = ReceiveSome(fdSocket.fd_array[nEntry], m_pReadAhead.get(), m_nReadAheadSize, true);
    if (n < 0) {
        const int nError = LastSocketError();
        if (IsWouldBlock(nError))
            return Took::Nothing;
        LogSocketError(nError);
        Close(nEntry, CloseAfterError(nError));
        return Took::Closed;
    }
    if (n == 0) {
        Close(nEntry, CloseReason::PeerClosed);
        return Took::Closed;
    }
    return TakeChunk(nEntry, n) ? Took::Bytes : Took::Closed;
}

// The responses to the packages that the chunk completes go out before their rows are shown;
// a failed send still lets those rows be shown before the socket is closed. False when it has
// been closed.
bool ServerWorker::TakeChunk(int nEntry, int nSize)
{
    ClientState& client = m_clients[nEntry];
    const unsigned char* pChunk = m_pReadAhead.get();
    const std::int64_t nNowUs = WallClockUs();
    const std::uint32_t dwTick = GetTickCount();
    client.totals.nBytesIn += static_cast<std::uint64_t>(nSize);
    if (m_shared.Capturing())
        m_owedReceive = OwedReceive{&client.conn, pChunk, static_cast<std::size_t>(nSize), nNowUs};
    const bool bWasInPackage = client.framer.InPackage();
    const int nDone = client.framer.CountCompleted(pChunk, static_cast<std::size_t>(nSize));
    m_nPassPackages += nDone;
    int nSendError = 0;
    if (nDone > 0) {
        client.nPending += nDone;
        if (!Exit())
            nSendError = SendResponses(nEntry, nNowUs, pChunk, nSize);
    }
    if (nDone > 0) {
        PrepareRows(client, pChunk, nSize, nDone);
        const Locked lock(m_shared, m_bRowsWaited);
        TellOwedReceive(lock);
        ShowRows(lock, client, pChunk, nSize, nNowUs, dwTick);
        m_shared.Ops(lock).EndOfPackages();
        TellProgress(lock, client);
    } else {
        if (m_owedReceive.pConn != nullptr) {
            const Locked lock(m_shared);
            TellOwedReceive(lock);
        }
        client.framer.Feed(pChunk, static_cast<std::size_t>(nSize), [](const unsigned char*) {});
        TellProgress(client);
    }
    // From the end of the chunk's work: the time the server spent on it was no time of the
    // client's.
    if (client.framer.InPackage() && (nDone > 0 || !bWasInPackage))
        client.dwFirstByteTick = GetTickCount();
    if (nSendError != 0) {
        LogSocketError(nSendError);
        Close(nEntry, CloseAfterError(nSendError));
        return false;
    }
    return true;
}

// Before the run's lock, so that the workers measure and format at the same time: with a set
// from the window's or the console's operations the chunk is framed here, once, and each
// package goes into the set with its check. Without one, ShowRows frames it under the lock.
void ServerWorker::PrepareRows(ClientState& client, const unsigned char* pChunk, int nSize,
                               int nPackages)
{
    m_rowChecks.clear();
    // Small rows are made ready beforehand only while other workers' rows hold the lock:
    // framing them there costs one worker alone more than it saves.
    const bool bLarge = nSize >= nPackages * kPrepareAheadBytes;
    m_pRows = m_bRowsWaited || bLarge ? m_shared.BeginRows(static_cast<std::size_t>(nPackages),
                                                           static_cast<std::size_t>(nSize))
                                      : nullptr;
    if (m_pRows == nullptr)
        return;
    std::uint64_t nConnectionPackage = client.totals.nPackages;
    client.framer.Feed(pChunk, static_cast<std::size_t>(nSize), [&](const unsigned char* p) {
        m_rowChecks.push_back(client.streams.Check(p));
        m_pRows->Add(PackageRecord{.nConnection = client.nConnection,
                                   .nConnectionPackage = ++nConnectionPackage,
                                   .sender = client.sender,
                                   .pBytes = p,
                                   .check = {}});
    });
}

void ServerWorker::ShowRows(const Locked& lock, ClientState& client, const unsigned char* pChunk,
                            int nSize, std::int64_t nArrivalUs, std::uint32_t dwTick)
{
    RunShared::Guarded& run = m_shared.State(lock);
    nArrivalUs = RowArrivalUs(lock, nArrivalUs);
    run.nLastArrivalUs = nArrivalUs;
    ConnectionEvents* pEvents = m_shared.Events(lock);
    PackageRowAppender& appender = m_shared.Appender(lock);
    std::size_t nPackage = 0;
    const auto show = [&](const unsigned char* pBytes, const PackageCheck& check) {
        const int nPackageIndex = ++run.nPackageIndex;
        ++client.totals.nPackages;
        client.nLastPackageUs = nArrivalUs;
        // Every field named, so that nothing is cleared first.
        const PackageRecord record{.nPackageIndex = nPackageIndex,
                                   .nConnection = client.nConnection,
                                   .nConnectionPackage = client.totals.nPackages,
                                   .sender = client.sender,
                                   .nArrivalUs = nArrivalUs,
                                   .nArrivalMs = nArrivalUs / 1000,
                                   .nIntervalMs = NextInterval(lock, dwTick),
                                   .pBytes = pBytes,
                                   .check = check};
        if (check.result != CheckResult::Ok)
            client.totals.checks.Count(check);
        if (m_pRows != nullptr)
            m_pRows->Place(nPackage, record, appender.Place());
        else
            appender.Append(record);
        ++nPackage;
        if (pEvents != nullptr)
            pEvents->Package(record);
    };
    if (m_pRows == nullptr) {
        client.framer.Feed(pChunk, static_cast<std::size_t>(nSize),
                           [&](const unsigned char* p) { show(p, client.streams.Check(p)); });
        return;
    }
    for (std::size_t i = 0; i < m_rowChecks.size(); ++i)
        show(m_pRows->Bytes(i), m_rowChecks[i]);
    appender.AppendRows(*m_pRows);
    m_pRows = nullptr;
}

// The interval shown is the time between the last two packages; all the packages of one
// receive arrived at its tick. Another worker may have shown a package of a later tick
// first.
int ServerWorker::NextInterval(const Locked& lock, std::uint32_t dwTick)
{
    std::uint32_t& dwLastTick = m_shared.State(lock).dwLastTick;
    const int nInterval = static_cast<int>(dwTick - dwLastTick);
    if (nInterval <= 0)
        return 0;
    dwLastTick = dwTick;
    return nInterval;
}

// Only for a socket reported writable. While stopping, it is closed; otherwise what it is
// owed goes out. False when `s` has been closed.
bool ServerWorker::WriteTest(int nEntry)
{
    if (Exit()) {
        Close(nEntry, CloseReason::Stop);
        return false;
    }
    const std::uint64_t nBytesOut = m_clients[nEntry].totals.nBytesOut;
    const int nError = SendResponses(nEntry, m_shared.Capturing() ? WallClockUs() : 0);
    if (m_clients[nEntry].totals.nBytesOut != nBytesOut)
        TellProgress(m_clients[nEntry]);
    if (nError == 0)
        return true;
    LogSocketError(nError);
    Close(nEntry, CloseAfterError(nError));
    return false;
}

// The answers to the counted packages while the box is checked: each package's 10 zero bytes
// without rules, else what the rules say for each of the chunk's packages. The count is used
// up either way. Returns the error code of a failed send, else 0.
int ServerWorker::SendResponses(int nEntry, std::int64_t nNowUs, const unsigned char* pChunk,
                                int nSize)
{
    ClientState& client = m_clients[nEntry];
    if (client.nPending > 0 && m_shared.GetCheck(IDC_CHECK_RESPONSE) == 1) {
        if (m_pRules == nullptr)
            client.answers.OweZeros(client.nPending);
        else if (pChunk != nullptr)
            client.answers.QueueRuleAnswers(client.framer, pChunk, nSize, *m_pRules,
                                            ReplyInput{nullptr, client.sender, client.nConnection},
                                            m_reply);
    }
    client.nPending = 0;
    const SOCKET s = fdSocket.fd_array[nEntry];
    return client.answers.SendOwed([&](const unsigned char* p, std::size_t n) {
        return SendPiece(s, client, p, n, nNowUs);
    });
}

// The capture hears of a receive under the first lock taken after it, which is the rows' lock
// unless an answer is sent first: the answer is then told after the receive, as it went.
void ServerWorker::TellOwedReceive(const Locked& lock)
{
    if (m_owedReceive.pConn == nullptr)
        return;
    m_shared.Capture(lock)->Received(*m_owedReceive.pConn, m_owedReceive.pData,
                                     m_owedReceive.nSize, m_owedReceive.nTimeUs);
    m_owedReceive.pConn = nullptr;
}

// Due answers join the owed bytes; the write set then sends them.
void ServerWorker::ReleaseDueAnswers()
{
    const std::uint32_t dwNow = GetTickCount();
    for (int i = 1; i < fdSocket.fd_count; ++i)
        m_clients[i].answers.ReleaseDue(dwNow);
}

// One send; returns the bytes sent, 0 when the send buffer is full, or the error code negated.
int ServerWorker::SendPiece(SOCKET s, ClientState& client, const unsigned char* p, std::size_t n,
                            std::int64_t nNowUs)
{
    const int nSent = SendSome(s, p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), true);
    if (nSent == SOCKET_ERROR) {
        const int nError = LastSocketError();
        return IsWouldBlock(nError) ? 0 : -nError;
    }
    const bool bCapturing = m_shared.Capturing();
    if (bCapturing || m_owedReceive.pConn != nullptr) {
        const Locked lock(m_shared);
        TellOwedReceive(lock);
        if (bCapturing)
            m_shared.Capture(lock)->Sent(client.conn, p, static_cast<std::size_t>(nSent), nNowUs);
    }
    client.totals.nBytesOut += static_cast<std::uint64_t>(nSent);
    return nSent;
}

void ServerWorker::TellProgress(const ClientState& client)
{
    if (!m_shared.HasEvents())
        return;
    const Locked lock(m_shared);
    TellProgress(lock, client);
}

void ServerWorker::TellProgress(const Locked& lock, const ClientState& client)
{
    ConnectionEvents* pEvents = m_shared.Events(lock);
    if (pEvents == nullptr)
        return;
    pEvents->Progress(ConnectionProgress{client.nConnection, client.totals,
                                                 client.framer.UnfinishedSize(),
                                                 client.nLastPackageUs});
}

void ServerWorker::RefreshRules()
{
    ResponseRulesSlot* pSlot = m_shared.Rules();
    if (pSlot != nullptr && pSlot->Changed(m_nRulesSeen))
        m_pRules = pSlot->Get();
}

// The commands the acceptor routed here, each for a connection of this worker when routed.
void ServerWorker::RunCommands()
{
    for (const ClientCommand& command : m_commands)
        RunCommand(command);
    m_commands.clear();
}

void ServerWorker::RunCommand(const ClientCommand& command)
{
    const int nEntry = FindEntry(command.nConnection);
    if (nEntry < 0 || Exit()) {
        m_shared.TellCommandFailed(command.nConnection,
                                   nEntry < 0 ? "the client is gone" : "the server is stopping");
        return;
    }
    const SOCKET s = fdSocket.fd_array[nEntry];
    switch (command.kind) {
    case ClientCommand::Kind::Disconnect:
        ShutdownSend(s);
        Close(nEntry, CloseReason::Disconnected);
        return;
    case ClientCommand::Kind::Reset:
        SetResetOnClose(s);
        Close(nEntry, CloseReason::ResetByUser);
        return;
    case ClientCommand::Kind::Send:
        m_clients[nEntry].answers.OweBytes(command.bytes.data(), command.bytes.size());
        return;
    }
}

int ServerWorker::FindEntry(std::uint64_t nConnection) const
{
    for (int i = 1; i < fdSocket.fd_count; ++i) {
        if (m_clients[i].nConnection == nConnection)
            return i;
    }
    return -1;
}

// Bytes the server has not read yet may finish the package: a busy worker is not a slow
// client, and the next pass reads them.
void ServerWorker::CloseExpired()
{
    const std::uint32_t dwNow = GetTickCount();
    for (int nEntry = 1; nEntry < fdSocket.fd_count;) {
        if (PastDeadline(m_clients[nEntry], dwNow) && WaitingBytes(fdSocket.fd_array[nEntry]) <= 0) {
            LogSocketError(ETIMEDOUT);
            Close(nEntry, CloseReason::Deadline);
        } else {
            ++nEntry;
        }
    }
}

// Responses wait for nobody, and neither do a stop, a package past its deadline or bytes a
// full send buffer held back.
bool ServerWorker::MayRest() const
{
    if (Exit() || Abandon() || m_shared.GetCheck(IDC_CHECK_RESPONSE) == 1)
        return false;
    const std::uint32_t dwNow = GetTickCount();
    for (int i = 1; i < fdSocket.fd_count; ++i) {
        const ClientState& client = m_clients[i];
        if (client.answers.OwesBytes() || PastDeadline(client, dwNow))
            return false;
    }
    return true;
}

void ServerWorker::RestAfterLightPass()
{
    if (m_nPassPackages > 0 && m_nPassPackages < kLightPassPackages && MayRest())
        std::this_thread::sleep_for(kLightPassRest);
}

// A client that never reads its responses is never reported writable; the stop must end
// all the same.
void ServerWorker::CloseAfterStopGrace()
{
    if (!m_bStopSeen || GetTickCount() - m_dwStopTick < kStopGraceMs)
        return;
    while (fdSocket.fd_count > 1)
        Close(1, CloseReason::Stop);
}

// The acceptor is told when the listener may take a connection again.
void ServerWorker::Close(int nEntry, CloseReason reason)
{
    const SOCKET s = fdSocket.fd_array[nEntry];
    CloseSocket(s);
    {
        const Locked lock(m_shared);
        RunShared::Guarded& run = m_shared.State(lock);
        TellClosed(lock, m_clients[nEntry], reason);
        run.owners.erase(m_clients[nEntry].nConnection);
        WindowOps& ops = m_shared.Ops(lock);
        ops.SetWindowText(IDC_STATIC_STATUS, L"Status: Disconnected.");
        ops.SetClientCount(--run.nClients);
        if (run.nClients == kSocketSetSize - 2)
            m_shared.WakeAccept().Signal();
    }
    --m_inbox.nClients;
    // The closed entry's state moves to the end, ready for the next client.
    std::rotate(m_clients + nEntry, m_clients + nEntry + 1, m_clients + fdSocket.fd_count);
    SocketSetRemove(fdSocket, s);
}

void ServerWorker::TellClosed(const Locked& lock, const ClientState& client, CloseReason reason)
{
    const std::int64_t nNowUs = WallClockUs();
    if (CaptureSink* pCapture = m_shared.Capture(lock))
        pCapture->Closed(client.conn, CaptureCloseFor(reason), nNowUs);
    ConnectionEvents* pEvents = m_shared.Events(lock);
    if (pEvents == nullptr)
        return;
    ConnectionEnd end;
    end.nConnection = client.nConnection;
    end.reason = reason;
    end.nTimeUs = nNowUs;
    end.totals = client.totals;
    end.pUnfinished = client.framer.Unfinished();
    end.nUnfinished = client.framer.UnfinishedSize();
    pEvents->Closed(end);
}

// The acceptor has counted and shown the connection already; a worker never holds more
// clients than the run may have.
void ServerWorker::AddClient(const HandedOver& handed)
{
    assert(OnOwnThread());
    const int nBefore = fdSocket.fd_count;
    SocketSetAdd(fdSocket, handed.s);
    ClientState& client = m_clients[nBefore];
    client.framer.Reset();
    client.nPending = 0;
    client.answers.Clear();
    client.bReadingHeld = false;
    client.nLastPackageUs = 0;
    client.sender = SenderOf(handed.addrClient);
    client.nConnection = handed.nConnection;
    client.totals = ConnectionTotals{};
    client.streams.Reset();
    const Locked lock(m_shared);
    if (ConnectionEvents* pEvents = m_shared.Events(lock))
        pEvents->Opened(client.nConnection, client.sender, WallClockUs());
    if (m_shared.HasCapture())
        OpenCapture(lock, handed.s, client);
}

// The server's end as the accepted socket has it; a failed look-up leaves it zero.
void ServerWorker::OpenCapture(const Locked& lock, SOCKET s, ClientState& client)
{
    SocketAddress addrServer;
    LocalAddress(s, &addrServer);
    addrServer = addrServer.Unmapped();
    client.conn = CaptureConnection{client.nConnection, client.sender.nAddress,
                                    client.sender.nPort, addrServer.IPv4(), addrServer.Port()};
    // Both ends have the same family: a dual-stack socket's IPv4 peers are unmapped on both.
    if (client.sender.bIPv6) {
        client.conn.bIPv6 = true;
        client.conn.client6 = client.sender.ipv6;
        client.conn.server6 = addrServer.IPv6();
    }
    m_shared.Capture(lock)->Opened(client.conn, WallClockUs());
}

// What an abandoned run still holds; after a stop nothing is left.
void ServerWorker::CloseAll()
{
    const Locked lock(m_shared);
    for (int i = 1; i < fdSocket.fd_count; ++i) {
        CloseSocket(fdSocket.fd_array[i]);
        TellClosed(lock, m_clients[i], CloseReason::Stop);
        m_shared.State(lock).owners.erase(m_clients[i].nConnection);
    }
}

