#include "server/ServerThread.h"

#include <netinet/in.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <climits>
#include <cwchar>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Wakeup.h"
#include "server/WindowOps.h"
#include "protocol/RowTexts.h"
#include "server/CaptureSink.h"
#include "server/ErrorLog.h"
#include "protocol/PackageFramer.h"
#include "protocol/ResponseRules.h"
#include "server/ClientCommands.h"
#include "server/ResponseRulesSlot.h"
#include "server/PackageRowAppender.h"
#include "server/SessionSink.h"

namespace {

constexpr int kResponseSize = 10;
// Owed responses go out up to this many bytes per send; all of them are zero bytes.
constexpr int kResponseBufSize = 3072;
// After an accept that failed for lack of descriptors, the listening socket rests this long.
constexpr std::uint32_t kAcceptRestMs = 1000;
// What one receive may bring from one client in one pass.
constexpr int kReadAheadSize = 16384;
// A client owed this many answer bytes of the rules is not read from until it has taken
// some: the bound on what it is owed is this plus the answers to one receive.
constexpr std::size_t kMaxOwedAnswerBytes = 256 * 1024;
// A pass that completed fewer packages than this was a light one: the clients write a few
// packages per send, and each send would wake the worker again at once.
constexpr int kLightPassPackages = 8;
// Packages of fewer bytes than this on average have their data cells measured under the
// shared lock: for them, framing the chunk a second time would cost more than it moves out.
constexpr int kMeasureAheadBytes = 256;
// After a light pass the worker rests this long, so that the next sends pile up and one
// receive takes them together.
constexpr auto kLightPassRest = std::chrono::microseconds(30);

std::atomic<std::uint64_t> s_nNextConnectionId{1};

bool IsOutOfDescriptors(int nError)
{
    return nError == EMFILE || nError == ENFILE || nError == ENOBUFS || nError == ENOMEM;
}

// The listening socket is non-blocking; these only mean the connection went away first.
bool IsNothingToAccept(int nError)
{
    return IsWouldBlock(nError) || nError == ECONNABORTED || nError == EINTR || nError == EPROTO;
}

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

std::int64_t WallClockUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Milliseconds left of `nSpanMs` begun at `dwStart`, over the wrapping tick.
int MsLeft(std::uint32_t dwStart, std::uint32_t nSpanMs, std::uint32_t dwNow)
{
    const std::uint32_t dwElapsed = dwNow - dwStart;
    return dwElapsed >= nSpanMs ? 0 : static_cast<int>(nSpanMs - dwElapsed);
}

// What the workers of one run share. Everything that reaches the window, the recording or
// the session goes through here under `mutex`, in the order the workers get to it: that
// is where the Index and the interval are counted, over every client of every worker.
struct RunShared {
    explicit RunShared(const ServerThreadArgs& args) : args(args), appender(*args.pOps) {}

    const ServerThreadArgs& args;
    std::mutex mutex;
    PackageRowAppender appender;
    int nPackageIndex = 0;
    std::uint32_t dwLastTick = GetTickCount();
    std::int64_t nLastArrivalUs = 0;  // of the newest row
    int nClients = 0;        // over all workers
    int nWorkersEnded = 0;
    Wakeup wakeAccept;       // a worker closed a client or ended
    // Which worker holds each open connection, for the operator's commands: entered at the
    // hand-over, removed at the close.
    std::unordered_map<std::uint64_t, int> owners;

    void TellCommandFailed(std::uint64_t nConnection, const char* pszWhy)
    {
        if (args.pSession == nullptr)
            return;
        std::lock_guard lock(mutex);
        args.pSession->CommandFailed(nConnection, pszWhy);
    }
};

// A connection that the acceptor hands to a worker.
struct HandedOver {
    SOCKET s = INVALID_SOCKET;
    sockaddr_in addrClient{};
    std::uint64_t nConnection = 0;
};

// A worker's connections from the acceptor, and the operator's commands for them, waiting
// to be taken into its set. Closed once the acceptor has stopped: no connection comes after
// that. Once the worker has ended, a command is refused here instead.
struct WorkerInbox {
    std::mutex mutex;
    std::vector<HandedOver> queued;
    std::vector<ClientCommand> commands;
    bool bClosed = false;
    bool bEnded = false;
    Wakeup wake;
    std::atomic<int> nClients{0};  // the worker's, for the acceptor's choice
};

// An answer that a rule's delay_ms holds back until its tick.
struct DelayedAnswer {
    std::uint32_t dwQueuedTick = 0;
    std::uint32_t nDelayMs = 0;
    std::vector<unsigned char> bytes;
};

// What the worker keeps for one entry of fdSocket.
struct ClientState {
    PackageFramer framer;               // the unfinished package
    std::uint32_t dwFirstByteTick = 0;  // when the unfinished package's first byte came
    int nPending = 0;                   // packages read since the last write test
    long long nOwedBytes = 0;           // zero response bytes that a full send buffer held back
    // Bytes owed after those zero bytes: answers of the rules and sent packages, from
    // nAnswerSent on.
    std::vector<unsigned char> answers;
    std::size_t nAnswerSent = 0;
    std::deque<DelayedAnswer> delayed;  // by due tick
    std::size_t nDelayedBytes = 0;
    PackageSender sender;
    std::uint64_t nConnection = 0;
    ConnectionTotals totals;
    std::int64_t nLastPackageUs = 0;
    CaptureConnection conn;

    std::size_t OwedAnswerBytes() const { return answers.size() - nAnswerSent + nDelayedBytes; }
    bool OwesBytes() const { return nOwedBytes > 0 || nAnswerSent < answers.size(); }
};

// What one receive did for a client.
enum class Took { Bytes, Nothing, Closed };

// One receive worker of a run: entry 0 of fdSocket is its inbox's wake descriptor, the
// clients handed to it follow in the order they came, and m_clients[i] belongs to entry i.
// It receives, frames, answers and closes its own clients, and carries out the operator's
// commands for them.
class ServerWorker {
public:
    ServerWorker(RunShared& shared, WorkerInbox& inbox)
        : m_args(shared.args), m_ops(*shared.args.pOps), m_shared(shared), m_inbox(inbox),
          m_pReadAhead(std::make_unique_for_overwrite<unsigned char[]>(kReadAheadSize))
    {
    }

    void Run();

private:
    bool Exit() const { return m_args.pbExit->load() != 0; }
    bool Abandon() const { return m_args.pbAbandon != nullptr && m_args.pbAbandon->load(); }
    std::uint32_t DeadlineMs() const;

    void BuildSets();
    int WaitTimeoutMs() const;
    void Pass();
    void ServeEntry(int nEntry);
    void ServeClient(int nEntry);
    bool TakeInbox();
    void RefuseLeftCommands();
    bool ReceiveUpToUrgentMark(int nEntry);
    Took Receive(int nEntry);
    bool TakeChunk(int nEntry, int nSize);
    void ShowRows(ClientState& client, const unsigned char* pChunk, int nSize,
                  std::int64_t nArrivalUs, std::uint32_t dwTick);
    int NextInterval(std::uint32_t dwTick);
    std::int64_t RowArrivalUs(std::int64_t nArrivalUs) const;
    bool WriteTest(int nEntry);
    int SendResponses(int nEntry, std::int64_t nNowUs, const unsigned char* pChunk = nullptr,
                      int nSize = 0);
    void OweZeros(ClientState& client, int nPackages);
    void QueueRuleAnswers(ClientState& client, const unsigned char* pChunk, int nSize);
    void MeasureDataCells(const ClientState& client, const unsigned char* pChunk, int nSize,
                          int nPackages);
    void QueueRuleAnswer(ClientState& client, const unsigned char* pPackage);
    void ReleaseDueAnswers();
    int SendOwed(SOCKET s, ClientState& client, std::int64_t nNowUs);
    int SendPiece(SOCKET s, ClientState& client, const unsigned char* p, std::size_t n,
                  std::int64_t nNowUs);
    void TellProgress(const ClientState& client);
    void TellProgressLocked(const ClientState& client);
    void RefreshRules();
    void RunCommands();
    void RunCommand(const ClientCommand& command);
    int FindEntry(std::uint64_t nConnection) const;
    void CloseExpired();
    bool MayRest() const;
    void RestAfterLightPass();
    void CloseAfterStopGrace();
    void Close(int nEntry, CloseReason reason);
    void TellClosed(const ClientState& client, CloseReason reason);
    void AddClient(const HandedOver& handed);
    void OpenCapture(SOCKET s, ClientState& client);
    void CloseAll();

    const ServerThreadArgs& m_args;
    WindowOps& m_ops;
    RunShared& m_shared;
    WorkerInbox& m_inbox;

    SocketSet fdSocket;
    SocketSet fdRead;
    SocketSet fdSend;
    SocketSet fdException;
    ClientState m_clients[kSocketSetSize];
    // Every receive lands here; what a client's turn leaves unfinished moves to its framer.
    std::unique_ptr<unsigned char[]> m_pReadAhead;
    bool m_bAbandoned = false;
    int m_nPassPackages = 0;  // packages completed in this pass, over all clients

    const unsigned char buf1[kResponseBufSize] = {};
    std::shared_ptr<const ResponseRules> m_pRules;  // none: the zero bytes
    std::uint64_t m_nRulesSeen = 0;
    std::vector<HandedOver> m_handed;
    std::vector<ClientCommand> m_commands;
    unsigned char m_reply[kMaxReplySize];
    std::vector<int> m_dataCellWidths;  // of the packages of the chunk being shown
    bool m_bInboxClosed = false;  // the acceptor has stopped and everything it handed is in
    bool m_bStopSeen = false;
    std::uint32_t m_dwStopTick = 0;
};

void ServerWorker::Run()
{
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
    std::lock_guard lock(m_shared.mutex);
    ++m_shared.nWorkersEnded;
    m_shared.wakeAccept.Signal();
}

std::uint32_t ServerWorker::DeadlineMs() const
{
    return static_cast<std::uint32_t>(std::max(m_args.timings.nPackageDeadlineMs, 0));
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
    for (int i = 1; i < fdSocket.fd_count; ++i) {
        const SOCKET s = fdSocket.fd_array[i];
        const ClientState& client = m_clients[i];
        if (client.OwedAnswerBytes() < kMaxOwedAnswerBytes)
            SocketSetAdd(fdRead, s);
        if (bExit || client.nPending > 0 || client.OwesBytes())
            SocketSetAdd(fdSend, s);
    }
}

// Shortened to whatever falls due first: the end of the stop's grace, a package deadline or
// a delayed answer.
int ServerWorker::WaitTimeoutMs() const
{
    if (fdSocket.fd_count == 1 && Exit() && m_bInboxClosed)
        return 0;
    const std::uint32_t dwNow = GetTickCount();
    int nMs = m_args.timings.nWaitTimeoutMs;
    if (m_bStopSeen)
        nMs = std::min(nMs, MsLeft(m_dwStopTick, kStopGraceMs, dwNow));
    for (int i = 1; i < fdSocket.fd_count; ++i) {
        const ClientState& client = m_clients[i];
        if (client.framer.InPackage())
            nMs = std::min(nMs, MsLeft(client.dwFirstByteTick, DeadlineMs(), dwNow));
        if (!client.delayed.empty())
            nMs = std::min(nMs, MsLeft(client.delayed.front().dwQueuedTick,
                                       client.delayed.front().nDelayMs, dwNow));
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
std::int64_t ServerWorker::RowArrivalUs(std::int64_t nArrivalUs) const
{
    constexpr std::int64_t kMaxOvertakeUs = 1000000;
    const std::int64_t nLastUs = m_shared.nLastArrivalUs;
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
    const int n = ReceiveSome(fdSocket.fd_array[nEntry], m_pReadAhead.get(), kReadAheadSize, true);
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
    if (m_args.pCapture != nullptr) {
        std::lock_guard lock(m_shared.mutex);
        m_args.pCapture->Received(client.conn, pChunk, static_cast<std::size_t>(nSize), nNowUs);
    }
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
        MeasureDataCells(client, pChunk, nSize, nDone);
        std::lock_guard lock(m_shared.mutex);
        ShowRows(client, pChunk, nSize, nNowUs, dwTick);
        m_ops.EndOfPackages();
        TellProgressLocked(client);
    } else {
        client.framer.Feed(pChunk, static_cast<std::size_t>(nSize), [](const unsigned char*) {});
        TellProgress(client);
    }
    if (client.framer.InPackage() && (nDone > 0 || !bWasInPackage))
        client.dwFirstByteTick = dwTick;
    if (nSendError != 0) {
        LogSocketError(nSendError);
        Close(nEntry, CloseAfterError(nSendError));
        return false;
    }
    return true;
}

// Before the shared lock, so that the workers measure at the same time; framed on a copy of
// the framer, as for the answers.
void ServerWorker::MeasureDataCells(const ClientState& client, const unsigned char* pChunk,
                                    int nSize, int nPackages)
{
    m_dataCellWidths.clear();
    if (!m_ops.MeasuresDataCells() || nSize < nPackages * kMeasureAheadBytes)
        return;
    PackageFramer probe = client.framer;
    probe.Feed(pChunk, static_cast<std::size_t>(nSize), [&](const unsigned char* pPackage) {
        m_dataCellWidths.push_back(m_ops.MeasureDataCell(pPackage));
    });
}

// Under the shared lock.
void ServerWorker::ShowRows(ClientState& client, const unsigned char* pChunk, int nSize,
                            std::int64_t nArrivalUs, std::uint32_t dwTick)
{
    nArrivalUs = RowArrivalUs(nArrivalUs);
    m_shared.nLastArrivalUs = nArrivalUs;
    std::size_t nPackage = 0;
    client.framer.Feed(pChunk, static_cast<std::size_t>(nSize), [&](const unsigned char* pBytes) {
        const int nPackageIndex = ++m_shared.nPackageIndex;
        ++client.totals.nPackages;
        client.nLastPackageUs = nArrivalUs;
        PackageRecord record;
        record.nPackageIndex = nPackageIndex;
        record.nConnection = client.nConnection;
        record.nConnectionPackage = client.totals.nPackages;
        record.sender = client.sender;
        record.nArrivalUs = nArrivalUs;
        record.nArrivalMs = nArrivalUs / 1000;
        record.nIntervalMs = NextInterval(dwTick);
        record.pBytes = pBytes;
        const std::size_t nAt = nPackage++;
        const int nDataCellWidth = nAt < m_dataCellWidths.size() ? m_dataCellWidths[nAt] : -1;
        m_shared.appender.Append(record, nDataCellWidth);
        if (m_args.pSession != nullptr)
            m_args.pSession->Package(record);
    });
}

// The interval shown is the time between the last two packages; all the packages of one
// receive arrived at its tick. Another worker may have shown a package of a later tick
// first. Under the shared lock.
int ServerWorker::NextInterval(std::uint32_t dwTick)
{
    const int nInterval = static_cast<int>(dwTick - m_shared.dwLastTick);
    if (nInterval <= 0)
        return 0;
    m_shared.dwLastTick = dwTick;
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
    const int nError = SendResponses(nEntry, m_args.pCapture != nullptr ? WallClockUs() : 0);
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
    if (client.nPending > 0 && m_ops.GetCheck(IDC_CHECK_RESPONSE) == 1) {
        if (m_pRules == nullptr)
            OweZeros(client, client.nPending);
        else if (pChunk != nullptr)
            QueueRuleAnswers(client, pChunk, nSize);
    }
    client.nPending = 0;
    return SendOwed(fdSocket.fd_array[nEntry], client, nNowUs);
}

// The zero bytes are only counted; behind queued answer bytes they queue as bytes, so that
// the order stays.
void ServerWorker::OweZeros(ClientState& client, int nPackages)
{
    const std::size_t nBytes = static_cast<std::size_t>(nPackages) * kResponseSize;
    if (client.nAnswerSent < client.answers.size())
        client.answers.insert(client.answers.end(), nBytes, 0);
    else
        client.nOwedBytes += static_cast<long long>(nBytes);
}

// The chunk's packages are framed a second time, on a copy of the framer, so that every
// answer is queued before the first of their rows is shown.
void ServerWorker::QueueRuleAnswers(ClientState& client, const unsigned char* pChunk, int nSize)
{
    PackageFramer probe = client.framer;
    probe.Feed(pChunk, static_cast<std::size_t>(nSize),
               [&](const unsigned char* pPackage) { QueueRuleAnswer(client, pPackage); });
}

void ServerWorker::QueueRuleAnswer(ClientState& client, const unsigned char* pPackage)
{
    const ReplyInput input{pPackage, client.sender, client.nConnection};
    const ResponseRule* pRule = m_pRules->Match(input);
    if (pRule == nullptr)
        return;
    const std::size_t nSize = ResponseRules::BuildReply(*pRule, input, m_reply);
    if (nSize == 0)
        return;
    if (pRule->nDelayMs == 0) {
        client.answers.insert(client.answers.end(), m_reply, m_reply + nSize);
        return;
    }
    DelayedAnswer answer{GetTickCount(), static_cast<std::uint32_t>(pRule->nDelayMs),
                         std::vector<unsigned char>(m_reply, m_reply + nSize)};
    const std::uint32_t dwNow = answer.dwQueuedTick;
    const auto it = std::find_if(client.delayed.begin(), client.delayed.end(), [&](const DelayedAnswer& d) {
        return MsLeft(d.dwQueuedTick, d.nDelayMs, dwNow) > pRule->nDelayMs;
    });
    client.nDelayedBytes += nSize;
    client.delayed.insert(it, std::move(answer));
}

// Due answers join the owed bytes; the write set then sends them.
void ServerWorker::ReleaseDueAnswers()
{
    const std::uint32_t dwNow = GetTickCount();
    for (int i = 1; i < fdSocket.fd_count; ++i) {
        ClientState& client = m_clients[i];
        while (!client.delayed.empty() &&
               MsLeft(client.delayed.front().dwQueuedTick, client.delayed.front().nDelayMs, dwNow) == 0) {
            const std::vector<unsigned char>& bytes = client.delayed.front().bytes;
            client.answers.insert(client.answers.end(), bytes.begin(), bytes.end());
            client.nDelayedBytes -= bytes.size();
            client.delayed.pop_front();
        }
    }
}

// Never waits for a peer that does not read: what its send buffer cannot take now stays
// owed, and the socket stays in the write set until it is sent.
int ServerWorker::SendOwed(SOCKET s, ClientState& client, std::int64_t nNowUs)
{
    while (client.nOwedBytes > 0) {
        const std::size_t nChunk = static_cast<std::size_t>(std::min<long long>(client.nOwedBytes, kResponseBufSize));
        const int n = SendPiece(s, client, buf1, nChunk, nNowUs);
        if (n <= 0)
            return -n;
        client.nOwedBytes -= n;
    }
    while (client.nAnswerSent < client.answers.size()) {
        const int n = SendPiece(s, client, client.answers.data() + client.nAnswerSent,
                                client.answers.size() - client.nAnswerSent, nNowUs);
        if (n <= 0) {
            // A client that always reads a little keeps the queue from emptying; what it
            // has taken goes, so the queue stays within the bound.
            if (client.nAnswerSent > client.answers.size() / 2) {
                client.answers.erase(client.answers.begin(),
                                     client.answers.begin() + static_cast<long>(client.nAnswerSent));
                client.nAnswerSent = 0;
            }
            return -n;
        }
        client.nAnswerSent += static_cast<std::size_t>(n);
    }
    client.answers.clear();
    client.nAnswerSent = 0;
    return 0;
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
    if (m_args.pCapture != nullptr) {
        std::lock_guard lock(m_shared.mutex);
        m_args.pCapture->Sent(client.conn, p, static_cast<std::size_t>(nSent), nNowUs);
    }
    client.totals.nBytesOut += static_cast<std::uint64_t>(nSent);
    return nSent;
}

void ServerWorker::TellProgress(const ClientState& client)
{
    if (m_args.pSession == nullptr)
        return;
    std::lock_guard lock(m_shared.mutex);
    TellProgressLocked(client);
}

// Under the shared lock.
void ServerWorker::TellProgressLocked(const ClientState& client)
{
    if (m_args.pSession == nullptr)
        return;
    m_args.pSession->Progress(ConnectionProgress{client.nConnection, client.totals,
                                                 client.framer.UnfinishedSize(),
                                                 client.nLastPackageUs});
}

void ServerWorker::RefreshRules()
{
    if (m_args.pRules != nullptr && m_args.pRules->Changed(m_nRulesSeen))
        m_pRules = m_args.pRules->Get();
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
        m_clients[nEntry].answers.insert(m_clients[nEntry].answers.end(), command.bytes.begin(),
                                         command.bytes.end());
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

void ServerWorker::CloseExpired()
{
    const std::uint32_t dwNow = GetTickCount();
    for (int nEntry = 1; nEntry < fdSocket.fd_count;) {
        const ClientState& client = m_clients[nEntry];
        if (client.framer.InPackage() && MsLeft(client.dwFirstByteTick, DeadlineMs(), dwNow) == 0) {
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
    if (Exit() || Abandon() || m_ops.GetCheck(IDC_CHECK_RESPONSE) == 1)
        return false;
    const std::uint32_t dwNow = GetTickCount();
    for (int i = 1; i < fdSocket.fd_count; ++i) {
        const ClientState& client = m_clients[i];
        if (client.OwesBytes() ||
            (client.framer.InPackage() && MsLeft(client.dwFirstByteTick, DeadlineMs(), dwNow) == 0))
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
        std::lock_guard lock(m_shared.mutex);
        TellClosed(m_clients[nEntry], reason);
        m_shared.owners.erase(m_clients[nEntry].nConnection);
        m_ops.SetWindowText(IDC_STATIC_STATUS, L"Status: Disconnected.");
        m_ops.SetClientCount(--m_shared.nClients);
        if (m_shared.nClients == kSocketSetSize - 2)
            m_shared.wakeAccept.Signal();
    }
    --m_inbox.nClients;
    // The closed entry's state moves to the end, ready for the next client.
    std::rotate(m_clients + nEntry, m_clients + nEntry + 1, m_clients + fdSocket.fd_count);
    SocketSetRemove(fdSocket, s);
}

// Under the shared lock.
void ServerWorker::TellClosed(const ClientState& client, CloseReason reason)
{
    const std::int64_t nNowUs = WallClockUs();
    if (m_args.pCapture != nullptr)
        m_args.pCapture->Closed(client.conn, CaptureCloseFor(reason), nNowUs);
    if (m_args.pSession == nullptr)
        return;
    ConnectionEnd end;
    end.nConnection = client.nConnection;
    end.reason = reason;
    end.nTimeUs = nNowUs;
    end.totals = client.totals;
    end.pUnfinished = client.framer.Unfinished();
    end.nUnfinished = client.framer.UnfinishedSize();
    m_args.pSession->Closed(end);
}

// The acceptor has counted and shown the connection already; a worker never holds more
// clients than the run may have.
void ServerWorker::AddClient(const HandedOver& handed)
{
    const int nBefore = fdSocket.fd_count;
    SocketSetAdd(fdSocket, handed.s);
    ClientState& client = m_clients[nBefore];
    client.framer.Reset();
    client.nPending = 0;
    client.nOwedBytes = 0;
    client.answers.clear();
    client.nAnswerSent = 0;
    client.delayed.clear();
    client.nDelayedBytes = 0;
    client.nLastPackageUs = 0;
    client.sender = PackageSender{ntohl(handed.addrClient.sin_addr.s_addr),
                                  AddressPort(handed.addrClient)};
    client.nConnection = handed.nConnection;
    client.totals = ConnectionTotals{};
    std::lock_guard lock(m_shared.mutex);
    if (m_args.pSession != nullptr)
        m_args.pSession->Opened(client.nConnection, client.sender, WallClockUs());
    if (m_args.pCapture != nullptr)
        OpenCapture(handed.s, client);
}

// The server's end as the accepted socket has it; a failed look-up leaves it zero.
void ServerWorker::OpenCapture(SOCKET s, ClientState& client)
{
    sockaddr_in addrServer{};
    LocalAddress(s, &addrServer);
    client.conn = CaptureConnection{client.nConnection, client.sender.nAddress,
                                    client.sender.nPort, ntohl(addrServer.sin_addr.s_addr),
                                    AddressPort(addrServer)};
    m_args.pCapture->Opened(client.conn, WallClockUs());
}

// What an abandoned run still holds; after a stop nothing is left.
void ServerWorker::CloseAll()
{
    std::lock_guard lock(m_shared.mutex);
    for (int i = 1; i < fdSocket.fd_count; ++i) {
        CloseSocket(fdSocket.fd_array[i]);
        TellClosed(m_clients[i], CloseReason::Stop);
        m_shared.owners.erase(m_clients[i].nConnection);
    }
}

// Accepting for the whole run: each connection is counted, shown and handed to the worker
// with the fewest clients. The stop, the window's closing and the operator's commands reach
// the workers from here; a command goes to the worker that holds its connection.
class Acceptor {
public:
    Acceptor(RunShared& shared, std::vector<std::unique_ptr<WorkerInbox>>& inboxes)
        : m_args(shared.args), m_ops(*shared.args.pOps), m_shared(shared), m_inboxes(inboxes),
          m_sockListen(shared.args.sockListen)
    {
    }

    // Until a stop request or the window's closing; then every inbox is closed.
    void Run();
    // Until every worker has ended, passing on the window's closing meanwhile.
    void WaitForWorkers();
    // Hands each queued command to the worker that holds its connection, or tells it failed.
    void RouteCommands();

private:
    bool Exit() const { return m_args.pbExit->load() != 0; }
    bool Abandon() const { return m_args.pbAbandon != nullptr && m_args.pbAbandon->load(); }
    int WaitTimeoutMs() const;
    bool ListenerResting();
    bool Wait(bool bListen, int nTimeoutMs);
    void AcceptQueued();
    bool Accept();
    void HandOver(SOCKET s, const sockaddr_in& addrClient);
    WorkerInbox& LeastBusyInbox(int& nWorker);
    void RouteCommand(ClientCommand& command);
    void WakeWorkers(bool bClose);

    const ServerThreadArgs& m_args;
    WindowOps& m_ops;
    RunShared& m_shared;
    std::vector<std::unique_ptr<WorkerInbox>>& m_inboxes;
    SOCKET m_sockListen;
    wchar_t szStatus[kTextBufSize] = {};
    std::vector<ClientCommand> m_commands;
    bool m_bAcceptResting = false;
    std::uint32_t m_dwAcceptRestStart = 0;
};

void Acceptor::Run()
{
    // A connection that vanishes between the wait and the accept must not block the run.
    if (SetNonBlocking(m_sockListen) == SOCKET_ERROR)
        LogSocketError();
    while (!Exit() && !Abandon()) {
        if (Wait(!ListenerResting(), WaitTimeoutMs()))
            AcceptQueued();
    }
    WakeWorkers(true);
}

void Acceptor::WaitForWorkers()
{
    for (;;) {
        {
            std::lock_guard lock(m_shared.mutex);
            if (m_shared.nWorkersEnded == static_cast<int>(m_inboxes.size()))
                return;
        }
        Wait(false, m_args.timings.nWaitTimeoutMs);
        if (Abandon())
            WakeWorkers(false);
    }
}

int Acceptor::WaitTimeoutMs() const
{
    if (!m_bAcceptResting)
        return m_args.timings.nWaitTimeoutMs;
    return std::min(m_args.timings.nWaitTimeoutMs,
                    MsLeft(m_dwAcceptRestStart, kAcceptRestMs, GetTickCount()));
}

// A full run cannot take the queued connection, and after running out of descriptors the
// next accept would fail the same way; either would make every wait return at once.
bool Acceptor::ListenerResting()
{
    if (m_bAcceptResting && GetTickCount() - m_dwAcceptRestStart >= kAcceptRestMs)
        m_bAcceptResting = false;
    std::lock_guard lock(m_shared.mutex);
    return m_shared.nClients >= kSocketSetSize - 1 || m_bAcceptResting;
}

// Waits for a connection (when `bListen`), a signal of the stop, the window or a queued
// command, or a worker's news. True when the listener is readable.
bool Acceptor::Wait(bool bListen, int nTimeoutMs)
{
    SocketSet fdRead;
    SocketSetClear(fdRead);
    SocketSetAdd(fdRead, m_shared.wakeAccept.Fd());
    if (bListen)
        SocketSetAdd(fdRead, m_sockListen);
    const int nWakeFd = m_args.pWakeup != nullptr ? m_args.pWakeup->Fd() : -1;
    bool bWoken = false;
    const int nReady = WaitForSockets(&fdRead, nullptr, nullptr, nTimeoutMs, nWakeFd, &bWoken);
    // Drained before the commands are taken, so that none posted meanwhile waits unseen.
    if (bWoken)
        m_args.pWakeup->Drain();
    RouteCommands();
    if (nReady > 0 && SocketSetHas(fdRead, m_shared.wakeAccept.Fd()))
        m_shared.wakeAccept.Drain();
    return nReady > 0 && bListen && SocketSetHas(fdRead, m_sockListen);
}

// Takes every queued connection while the run has room: connections left in the queue make
// the next ones find it full and sit out the client's SYN retry.
void Acceptor::AcceptQueued()
{
    while (!Exit() && !ListenerResting() && Accept()) {
    }
}

// False when nothing was accepted.
bool Acceptor::Accept()
{
    sockaddr_in addrClient{};
    const SOCKET sClient = AcceptSocket(m_sockListen, &addrClient);
    if (sClient == INVALID_SOCKET) {
        const int nError = LastSocketError();
        if (IsNothingToAccept(nError))
            return false;
        LogSocketError(nError);
        if (IsOutOfDescriptors(nError)) {
            m_bAcceptResting = true;
            m_dwAcceptRestStart = GetTickCount();
        }
        return false;
    }
    m_bAcceptResting = false;
    if (SetReceiveTimeout(sClient, m_args.timings.nPackageDeadlineMs) == SOCKET_ERROR)
        LogSocketError();
    HandOver(sClient, addrClient);
    return true;
}

// The Index starts again at every accepted connection, before any package of it can come.
void Acceptor::HandOver(SOCKET s, const sockaddr_in& addrClient)
{
    std::wmemset(szStatus, L'\0', kTextBufSize);
    // In wide formatting "%s" takes narrow text; the dotted address is plain ASCII.
    const int nLen = std::swprintf(szStatus, kTextBufSize, L"Status: Client connected from %s:%d",
                                   AddressText(addrClient).c_str(),
                                   static_cast<int>(AddressPort(addrClient)));
    int nWorker = 0;
    WorkerInbox& inbox = LeastBusyInbox(nWorker);
    const std::uint64_t nConnection = s_nNextConnectionId++;
    {
        std::lock_guard lock(m_shared.mutex);
        m_shared.dwLastTick = GetTickCount();
        m_ops.SetWindowText(IDC_STATIC_STATUS, std::wstring_view(szStatus, nLen > 0 ? nLen : 0));
        m_shared.nPackageIndex = 0;
        m_ops.SetClientCount(++m_shared.nClients);
        m_shared.owners.emplace(nConnection, nWorker);
    }
    ++inbox.nClients;
    {
        std::lock_guard lock(inbox.mutex);
        inbox.queued.push_back(HandedOver{s, addrClient, nConnection});
    }
    inbox.wake.Signal();
}

WorkerInbox& Acceptor::LeastBusyInbox(int& nWorker)
{
    const auto itLeast = std::min_element(
        m_inboxes.begin(), m_inboxes.end(),
        [](const auto& a, const auto& b) { return a->nClients.load() < b->nClients.load(); });
    nWorker = static_cast<int>(itLeast - m_inboxes.begin());
    return **itLeast;
}

void Acceptor::RouteCommands()
{
    if (m_args.pCommands == nullptr)
        return;
    m_args.pCommands->Take(m_commands);
    for (ClientCommand& command : m_commands)
        RouteCommand(command);
    m_commands.clear();
}

// A connection closed after the look-up is found gone by its worker; a worker that has ended
// takes no more commands, so each is told failed exactly once.
void Acceptor::RouteCommand(ClientCommand& command)
{
    const std::uint64_t nConnection = command.nConnection;
    int nWorker = -1;
    {
        std::lock_guard lock(m_shared.mutex);
        const auto it = m_shared.owners.find(nConnection);
        if (it != m_shared.owners.end())
            nWorker = it->second;
    }
    if (nWorker < 0 || Exit()) {
        m_shared.TellCommandFailed(nConnection,
                                   nWorker < 0 ? "the client is gone" : "the server is stopping");
        return;
    }
    WorkerInbox& inbox = *m_inboxes[static_cast<std::size_t>(nWorker)];
    bool bEnded = false;
    {
        std::lock_guard lock(inbox.mutex);
        bEnded = inbox.bEnded;
        if (!bEnded)
            inbox.commands.push_back(std::move(command));
    }
    if (bEnded)
        m_shared.TellCommandFailed(nConnection, "the server is stopping");
    else
        inbox.wake.Signal();
}

void Acceptor::WakeWorkers(bool bClose)
{
    for (const auto& pInbox : m_inboxes) {
        if (bClose) {
            std::lock_guard lock(pInbox->mutex);
            pInbox->bClosed = true;
        }
        pInbox->wake.Signal();
    }
}

}  // namespace

// The cores this process may run on, which a pinned run has fewer of than the machine.
int DefaultWorkerCount()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int nCores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
                           ? CPU_COUNT(&cpus)
                           : static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(nCores, 1, kMaxWorkers);
}

unsigned ServerThread(const ServerThreadArgs& args)
{
    // Held back for the log, so that running out of descriptors can still be logged.
    ReserveErrorLogDescriptor();
    RunShared shared(args);
    std::vector<std::unique_ptr<WorkerInbox>> inboxes;
    const int nWorkers = std::clamp(args.nWorkers, 1, kMaxWorkers);
    for (int i = 0; i < nWorkers; ++i)
        inboxes.push_back(std::make_unique<WorkerInbox>());
    const bool bWakeups = shared.wakeAccept.IsValid() &&
                          std::all_of(inboxes.begin(), inboxes.end(),
                                      [](const auto& pInbox) { return pInbox->wake.IsValid(); });
    if (args.pSession != nullptr)
        args.pSession->RunStarted(LocalPort(args.sockListen), WallClockUs());
    if (bWakeups) {
        std::vector<std::thread> workers;
        for (const auto& pInbox : inboxes)
            workers.emplace_back([&shared, &inbox = *pInbox] { ServerWorker(shared, inbox).Run(); });
        Acceptor acceptor(shared, inboxes);
        acceptor.Run();
        acceptor.WaitForWorkers();
        for (std::thread& worker : workers)
            worker.join();
        // Posted while the last workers ended: told failed now rather than left for the
        // next run.
        acceptor.RouteCommands();
    } else {
        LogErrorMessage("eventfd failed: the server cannot run");
    }
    CloseSocket(args.sockListen);
    if (args.pSession != nullptr)
        args.pSession->RunStopped(WallClockUs());
    args.pOps->PostServerStopped();
    return 0;
}
