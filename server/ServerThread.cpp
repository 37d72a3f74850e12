#include "server/ServerThread.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <thread>

#include "platform/Wakeup.h"
#include "server/WindowOps.h"
#include "protocol/RowTexts.h"
#include "server/CaptureSink.h"
#include "server/ErrorLog.h"
#include "protocol/PackageFramer.h"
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
// After a stop request, a client not found writable within this time is closed anyway.
constexpr std::uint32_t kStopGraceMs = 2000;
// A pass that completed fewer packages than this was a light one: the clients write a few
// packages per send, and each send would wake the worker again at once.
constexpr int kLightPassPackages = 8;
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

// What the worker keeps for one entry of fdSocket.
struct ClientState {
    PackageFramer framer;               // the unfinished package
    std::uint32_t dwFirstByteTick = 0;  // when the unfinished package's first byte came
    int nPending = 0;                   // packages read since the last write test
    long long nOwedBytes = 0;           // response bytes that a full send buffer held back
    PackageSender sender;
    std::uint64_t nConnection = 0;
    ConnectionTotals totals;
    CaptureConnection conn;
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
                  std::int64_t nArrivalUs, std::uint32_t dwTick);
    int NextInterval(std::uint32_t dwTick);
    bool WriteTest(int nEntry);
    int SendResponses(int nEntry, std::int64_t nNowUs);
    int SendOwed(SOCKET s, ClientState& client, std::int64_t nNowUs);
    void CloseExpired();
    bool MayRest() const;
    void RestAfterLightPass();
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
    int m_nPassPackages = 0;  // packages completed in this pass, over all clients

    wchar_t szStatus[kTextBufSize] = {};
    const unsigned char buf1[kResponseBufSize] = {};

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
        BuildSets();
        const int nReady = WaitForSockets(&fdRead, &fdSend, &fdException, WaitTimeoutMs(), WakeFd());
        // The wake descriptor is only ever signalled after one of the flags was set.
        if ((Exit() || Abandon()) && m_args.pWakeup != nullptr)
            m_args.pWakeup->Drain();
        if (Abandon())
            break;
        if (fdSocket.fd_count == 1 && Exit())
            break;
        m_nPassPackages = 0;
        if (nReady > 0)
            Pass();
        if (m_bAbandoned)
            break;
        CloseExpired();
        CloseAfterStopGrace();
        RestAfterLightPass();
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
        if (!bListen || !(bExit || ListenerResting()))
            SocketSetAdd(fdRead, s);
        if (bExit || m_clients[i].nPending > 0 || m_clients[i].nOwedBytes > 0)
            SocketSetAdd(fdSend, s);
    }
}

// Shortened to whatever falls due first: the end of an accept rest or of the stop's grace,
// or a package deadline.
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
        if (m_clients[i].framer.InPackage())
            nMs = std::min(nMs, MsLeft(m_clients[i].dwFirstByteTick, DeadlineMs(), dwNow));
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
    m_nPassPackages += nDone;
    int nSendError = 0;
    if (nDone > 0) {
        client.nPending += nDone;
        if (!Exit())
            nSendError = SendResponses(nEntry, nNowUs);
    }
    ShowRows(client, pChunk, nSize, nNowUs, dwTick);
    if (client.framer.InPackage() && (nDone > 0 || !bWasInPackage))
        client.dwFirstByteTick = dwTick;
    if (nSendError != 0) {
        LogSocketError(nSendError);
        Close(nEntry, CloseAfterError(nSendError));
        return false;
    }
    return true;
}

void ServerWorker::ShowRows(ClientState& client, const unsigned char* pChunk, int nSize,
                            std::int64_t nArrivalUs, std::uint32_t dwTick)
{
    client.framer.Feed(pChunk, static_cast<std::size_t>(nSize), [&](const unsigned char* pBytes) {
        ++nPackageIndex;
        ++client.totals.nPackages;
        PackageRecord record;
        record.nPackageIndex = nPackageIndex;
        record.nConnection = client.nConnection;
        record.sender = client.sender;
        record.nArrivalUs = nArrivalUs;
        record.nArrivalMs = nArrivalUs / 1000;
        record.nIntervalMs = NextInterval(dwTick);
        record.pBytes = pBytes;
        m_appender.Append(record);
        if (m_args.pSession != nullptr)
            m_args.pSession->Package(record);
    });
}

// The interval shown is the time between the last two packages; all the packages of one
// receive arrived at its tick.
int ServerWorker::NextInterval(std::uint32_t dwTick)
{
    const int nInterval = static_cast<int>(dwTick - dwLastTick);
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
    const int nError = SendResponses(nEntry, m_args.pCapture != nullptr ? WallClockUs() : 0);
    if (nError == 0)
        return true;
    LogSocketError(nError);
    Close(nEntry, CloseAfterError(nError));
    return false;
}

// One whole response per counted package while the box is checked; the count is used up
// either way. Returns the error code of a failed send, else 0.
int ServerWorker::SendResponses(int nEntry, std::int64_t nNowUs)
{
    ClientState& client = m_clients[nEntry];
    if (client.nPending > 0 && m_ops.GetCheck(IDC_CHECK_RESPONSE) == 1)
        client.nOwedBytes += static_cast<long long>(client.nPending) * kResponseSize;
    client.nPending = 0;
    return SendOwed(fdSocket.fd_array[nEntry], client, nNowUs);
}

// Never waits for a peer that does not read: what its send buffer cannot take now stays
// owed, and the socket stays in the write set until it is sent.
int ServerWorker::SendOwed(SOCKET s, ClientState& client, std::int64_t nNowUs)
{
    while (client.nOwedBytes > 0) {
        const int nChunk = static_cast<int>(std::min<long long>(client.nOwedBytes, kResponseBufSize));
        const int n = SendSome(s, buf1, nChunk, true);
        if (n == SOCKET_ERROR) {
            const int nError = LastSocketError();
            return IsWouldBlock(nError) ? 0 : nError;
        }
        if (m_args.pCapture != nullptr)
            m_args.pCapture->Sent(client.conn, buf1, static_cast<std::size_t>(n), nNowUs);
        client.nOwedBytes -= n;
        client.totals.nBytesOut += static_cast<std::uint64_t>(n);
    }
    return 0;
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
        if (client.nOwedBytes > 0 ||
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
