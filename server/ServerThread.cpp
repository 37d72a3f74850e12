#include "server/ServerThread.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <climits>
#include <cwchar>
#include <deque>
#include <memory>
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

// One run of the server: the listening socket is entry 0 of fdSocket, clients follow in
// order of acceptance, and m_clients[i] belongs to entry i.
class ServerWorker {
public:
    explicit ServerWorker(const ServerThreadArgs& args)
        : m_args(args), m_ops(*args.pOps), m_appender(*args.pOps), m_sockListen(args.sockListen),
          m_pReadAhead(std::make_unique_for_overwrite<unsigned char[]>(kReadAheadSize))
    {
    }

    void Run();

private:
    bool Exit() const { return m_args.pbExit->load() != 0; }
    bool Abandon() const { return m_args.pbAbandon != nullptr && m_args.pbAbandon->load(); }
    int WakeFd() const { return m_args.pWakeup != nullptr ? m_args.pWakeup->Fd() : -1; }
    std::uint32_t DeadlineMs() const;

    void BuildSets();
    int WaitTimeoutMs() const;
    bool ListenerResting() const;
    void Pass();
    void ServeEntry(int nEntry);
    void ServeClient(int nEntry);
    void AcceptQueued();
    bool Accept();
    bool ReceiveUpToUrgentMark(int nEntry);
    Took Receive(int nEntry);
    bool TakeChunk(int nEntry, int nSize);
    void ShowRows(ClientState& client, const unsigned char* pChunk, int nSize,
                  std::int64_t nArrivalUs);
    void ShowInterval();
    bool WriteTest(int nEntry);
    int SendResponses(int nEntry, std::int64_t nNowUs, const unsigned char* pChunk = nullptr,
                      int nSize = 0);
    void OweZeros(ClientState& client, int nPackages);
    void QueueRuleAnswers(ClientState& client, const unsigned char* pChunk, int nSize);
    void QueueRuleAnswer(ClientState& client, const unsigned char* pPackage);
    void ReleaseDueAnswers();
    int SendOwed(SOCKET s, ClientState& client, std::int64_t nNowUs);
    int SendPiece(SOCKET s, ClientState& client, const unsigned char* p, std::size_t n,
                  std::int64_t nNowUs);
    void TellProgress(const ClientState& client);
    void RefreshRules();
    void RunCommands();
    void RunCommand(const ClientCommand& command);
    int FindEntry(std::uint64_t nConnection) const;
    void CloseExpired();
    void CloseAfterStopGrace();
    void Close(int nEntry, CloseReason reason);
    void TellClosed(const ClientState& client, CloseReason reason);
    void AddClient(SOCKET s, const sockaddr_in& addrClient);
    void OpenCapture(SOCKET s, ClientState& client);
    void CloseAll();

    const ServerThreadArgs& m_args;
    WindowOps& m_ops;
    PackageRowAppender m_appender;
    SOCKET m_sockListen;

    SocketSet fdSocket;
    SocketSet fdRead;
    SocketSet fdSend;
    SocketSet fdException;
    ClientState m_clients[kSocketSetSize];
    // Every receive lands here; what a client's turn leaves unfinished moves to its framer.
    std::unique_ptr<unsigned char[]> m_pReadAhead;
    bool m_bAbandoned = false;

    wchar_t pTempBuf[kTextBufSize] = {};
    wchar_t szStatus[kTextBufSize] = {};
    const unsigned char buf1[kResponseBufSize] = {};
    std::shared_ptr<const ResponseRules> m_pRules;  // none: the zero bytes
    std::uint64_t m_nRulesSeen = 0;
    std::vector<ClientCommand> m_commands;
    unsigned char m_reply[kMaxReplySize];

    int nPackageIndex = 0;
    std::uint32_t dwLastTick = GetTickCount();
    bool m_bAcceptResting = false;
    std::uint32_t m_dwAcceptRestStart = 0;
    bool m_bStopSeen = false;
    std::uint32_t m_dwStopTick = 0;
};

void ServerWorker::Run()
{
    // Held back for the log, so that running out of descriptors can still be logged.
    ReserveErrorLogDescriptor();
    // A connection that vanishes between the wait and the accept must not block the run.
    if (SetNonBlocking(m_sockListen) == SOCKET_ERROR)
        LogSocketError();
    SocketSetAdd(fdSocket, m_sockListen);
    if (m_args.pSession != nullptr)
        m_args.pSession->RunStarted(LocalPort(m_sockListen), WallClockUs());
    for (;;) {
        ReleaseDueAnswers();
        BuildSets();
        bool bWoken = false;
        const int nReady =
            WaitForSockets(&fdRead, &fdSend, &fdException, WaitTimeoutMs(), WakeFd(), &bWoken);
        // Signalled after a stop flag was set or a command was queued; the flags and the
        // command queue are looked at after every wait anyway.
        if (bWoken)
            m_args.pWakeup->Drain();
        if (Abandon())
            break;
        if (fdSocket.fd_count == 1 && Exit())
            break;
        // After the wait, so that rules swapped during it answer what it brought.
        RefreshRules();
        if (nReady > 0)
            Pass();
        if (m_bAbandoned)
            break;
        // After the pass, so that no ready set of this wait names a socket a command closed.
        RunCommands();
        CloseExpired();
        CloseAfterStopGrace();
    }
    CloseAll();
    if (m_args.pSession != nullptr)
        m_args.pSession->RunStopped(WallClockUs());
    m_ops.PostServerStopped();
}

std::uint32_t ServerWorker::DeadlineMs() const
{
    return static_cast<std::uint32_t>(std::max(m_args.timings.nPackageDeadlineMs, 0));
}

// The wait overwrites the sets, so they are rebuilt from fdSocket before every wait.
void ServerWorker::BuildSets()
{
    if (m_bAcceptResting && GetTickCount() - m_dwAcceptRestStart >= kAcceptRestMs)
        m_bAcceptResting = false;
    const bool bExit = Exit();
    if (bExit && !m_bStopSeen) {
        m_bStopSeen = true;
        m_dwStopTick = GetTickCount();
    }
    SocketSetClear(fdRead);
    SocketSetClear(fdSend);
    fdException = fdSocket;
    for (int i = 0; i < fdSocket.fd_count; ++i) {
        const SOCKET s = fdSocket.fd_array[i];
        const bool bListen = s == m_sockListen;
        const ClientState& client = m_clients[i];
        if (bListen ? !(bExit || ListenerResting()) : client.OwedAnswerBytes() < kMaxOwedAnswerBytes)
            SocketSetAdd(fdRead, s);
        if (bExit || client.nPending > 0 || client.OwesBytes())
            SocketSetAdd(fdSend, s);
    }
}

// Shortened to whatever falls due first: the end of an accept rest or of the stop's grace,
// a package deadline, or a delayed answer.
int ServerWorker::WaitTimeoutMs() const
{
    if (fdSocket.fd_count == 1 && Exit())
        return 0;
    const std::uint32_t dwNow = GetTickCount();
    int nMs = m_args.timings.nWaitTimeoutMs;
    if (m_bAcceptResting)
        nMs = std::min(nMs, MsLeft(m_dwAcceptRestStart, kAcceptRestMs, dwNow));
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

// A full set cannot take the queued connection, and after running out of descriptors the
// next accept would fail the same way; either would make every wait return at once.
bool ServerWorker::ListenerResting() const
{
    return fdSocket.fd_count >= kSocketSetSize || m_bAcceptResting;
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

void ServerWorker::ServeEntry(int nEntry)
{
    const SOCKET s = fdSocket.fd_array[nEntry];
    if (s != m_sockListen) {
        ServeClient(nEntry);
        return;
    }
    if (SocketSetHas(fdRead, s) && !Exit())
        AcceptQueued();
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

// Takes every queued connection while the set has room: connections left in the queue make
// the next ones find it full and sit out the client's SYN retry.
void ServerWorker::AcceptQueued()
{
    while (fdSocket.fd_count < kSocketSetSize && !Exit() && Accept()) {
    }
}

// The listening socket is entry 0, so an accept comes before any Close of the pass and the
// new socket cannot reuse a descriptor that this pass's readiness sets still name. False
// when nothing was accepted.
bool ServerWorker::Accept()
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
    dwLastTick = GetTickCount();
    std::wmemset(szStatus, L'\0', kTextBufSize);
    // In wide formatting "%s" takes narrow text; the dotted address is plain ASCII.
    const int nLen = std::swprintf(szStatus, kTextBufSize, L"Status: Client connected from %s:%d",
                                   AddressText(addrClient).c_str(),
                                   static_cast<int>(AddressPort(addrClient)));
    m_ops.SetWindowText(IDC_STATIC_STATUS, std::wstring_view(szStatus, nLen > 0 ? nLen : 0));
    if (SetReceiveTimeout(sClient, m_args.timings.nPackageDeadlineMs) == SOCKET_ERROR)
        LogSocketError();
    nPackageIndex = 0;
    AddClient(sClient, addrClient);
    return true;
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
    if (m_args.pCapture != nullptr)
        m_args.pCapture->Received(client.conn, pChunk, static_cast<std::size_t>(nSize), nNowUs);
    const bool bWasInPackage = client.framer.InPackage();
    const int nDone = client.framer.CountCompleted(pChunk, static_cast<std::size_t>(nSize));
    int nSendError = 0;
    if (nDone > 0) {
        client.nPending += nDone;
        if (!Exit())
            nSendError = SendResponses(nEntry, nNowUs, pChunk, nSize);
    }
    ShowRows(client, pChunk, nSize, nNowUs);
    if (client.framer.InPackage() && (nDone > 0 || !bWasInPackage))
        client.dwFirstByteTick = dwTick;
    TellProgress(client);
    if (nSendError != 0) {
        LogSocketError(nSendError);
        Close(nEntry, CloseAfterError(nSendError));
        return false;
    }
    return true;
}

void ServerWorker::ShowRows(ClientState& client, const unsigned char* pChunk, int nSize,
                            std::int64_t nArrivalUs)
{
    client.framer.Feed(pChunk, static_cast<std::size_t>(nSize), [&](const unsigned char* pBytes) {
        ShowInterval();
        ++nPackageIndex;
        ++client.totals.nPackages;
        client.nLastPackageUs = nArrivalUs;
        PackageRecord record;
        record.nPackageIndex = nPackageIndex;
        record.nConnection = client.nConnection;
        record.nConnectionPackage = client.totals.nPackages;
        record.sender = client.sender;
        record.nArrivalUs = nArrivalUs;
        record.nArrivalMs = nArrivalUs / 1000;
        record.pBytes = pBytes;
        m_appender.Append(record);
        if (m_args.pSession != nullptr)
            m_args.pSession->Package(record);
    });
}

void ServerWorker::ShowInterval()
{
    static constexpr std::wstring_view kPrefix = L"Interval: ";
    const int nInterval = static_cast<int>(GetTickCount() - dwLastTick);
    std::wmemcpy(pTempBuf, kPrefix.data(), kPrefix.size());
    std::size_t nLen = kPrefix.size() + FormatNumber(pTempBuf + kPrefix.size(), nInterval);
    pTempBuf[nLen++] = L'm';
    pTempBuf[nLen++] = L's';
    m_ops.SetWindowText(IDC_STATIC_INTERVAL, std::wstring_view(pTempBuf, nLen));
    dwLastTick = GetTickCount();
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
    if (m_args.pCapture != nullptr)
        m_args.pCapture->Sent(client.conn, p, static_cast<std::size_t>(nSent), nNowUs);
    client.totals.nBytesOut += static_cast<std::uint64_t>(nSent);
    return nSent;
}

void ServerWorker::TellProgress(const ClientState& client)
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

void ServerWorker::RunCommands()
{
    if (m_args.pCommands == nullptr)
        return;
    m_args.pCommands->Take(m_commands);
    for (const ClientCommand& command : m_commands)
        RunCommand(command);
}

void ServerWorker::RunCommand(const ClientCommand& command)
{
    const int nEntry = FindEntry(command.nConnection);
    if (nEntry < 0 || Exit()) {
        if (m_args.pSession != nullptr)
            m_args.pSession->CommandFailed(command.nConnection,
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

// A client that never reads its responses is never reported writable; the stop must end
// all the same.
void ServerWorker::CloseAfterStopGrace()
{
    if (!m_bStopSeen || GetTickCount() - m_dwStopTick < kStopGraceMs)
        return;
    while (fdSocket.fd_count > 1)
        Close(1, CloseReason::Stop);
}

void ServerWorker::Close(int nEntry, CloseReason reason)
{
    const SOCKET s = fdSocket.fd_array[nEntry];
    CloseSocket(s);
    TellClosed(m_clients[nEntry], reason);
    // The closed entry's state moves to the end, ready for the next accept.
    std::rotate(m_clients + nEntry, m_clients + nEntry + 1, m_clients + fdSocket.fd_count);
    SocketSetRemove(fdSocket, s);
    m_ops.SetWindowText(IDC_STATIC_STATUS, L"Status: Disconnected.");
    m_ops.SetClientCount(fdSocket.fd_count - 1);
}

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

void ServerWorker::AddClient(SOCKET s, const sockaddr_in& addrClient)
{
    const int nBefore = fdSocket.fd_count;
    SocketSetAdd(fdSocket, s);
    if (fdSocket.fd_count == nBefore) {
        CloseSocket(s);
        return;
    }
    ClientState& client = m_clients[nBefore];
    client.framer.Reset();
    client.nPending = 0;
    client.nOwedBytes = 0;
    client.answers.clear();
    client.nAnswerSent = 0;
    client.delayed.clear();
    client.nDelayedBytes = 0;
    client.nLastPackageUs = 0;
    client.sender = PackageSender{ntohl(addrClient.sin_addr.s_addr), AddressPort(addrClient)};
    client.nConnection = s_nNextConnectionId++;
    client.totals = ConnectionTotals{};
    if (m_args.pSession != nullptr)
        m_args.pSession->Opened(client.nConnection, client.sender, WallClockUs());
    if (m_args.pCapture != nullptr)
        OpenCapture(s, client);
    m_ops.SetClientCount(fdSocket.fd_count - 1);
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

// The set is not emptied: after a stop only the listening socket is left in it.
void ServerWorker::CloseAll()
{
    for (int i = 0; i < fdSocket.fd_count; ++i) {
        CloseSocket(fdSocket.fd_array[i]);
        if (i > 0)
            TellClosed(m_clients[i], CloseReason::Stop);
    }
}

}  // namespace

unsigned ServerThread(const ServerThreadArgs& args)
{
    ServerWorker worker(args);
    worker.Run();
    return 0;
}
