#include "ServerThread.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <memory>

#include "ErrorLog.h"
#include "PackageReader.h"
#include "PackageRowAppender.h"
#include "ReadAhead.h"
#include "RowTexts.h"
#include "SocketByteSource.h"
#include "WakeSignal.h"
#include "WindowOps.h"

namespace {

constexpr int kResponseSize = 10;
// Owed responses go out up to this many bytes per send; all of them are zero bytes.
constexpr int kResponseBufSize = 3072;
// After an accept that failed for lack of descriptors, the listening socket rests this long.
constexpr std::uint32_t kAcceptRestMs = 1000;

bool IsOutOfDescriptors(int nError)
{
    return nError == EMFILE || nError == ENFILE || nError == ENOBUFS || nError == ENOMEM;
}

// The listening socket is non-blocking; these only mean the connection went away first.
bool IsNothingToAccept(int nError)
{
    return nError == EAGAIN || nError == EWOULDBLOCK || nError == ECONNABORTED ||
           nError == EINTR || nError == EPROTO;
}

// What the worker keeps for one entry of fdSocket.
struct ClientState {
    int nPending = 0;          // packages read since the last write test
    long long nOwedBytes = 0;  // response bytes that a full send buffer has held back
    ReadAhead* pAhead = nullptr;  // one of the run's read-aheads, kept when entries move
    PackageSender sender;
};

// One run of the server: the listening socket is entry 0 of fdSocket, clients follow in
// order of acceptance, and m_clients[i] belongs to entry i.
class ServerWorker {
public:
    explicit ServerWorker(const ServerThreadArgs& args)
        : m_args(args), m_ops(*args.pOps), m_appender(*args.pOps), m_sockListen(args.sockListen),
          m_pAheads(std::make_unique<ReadAhead[]>(kSocketSetSize))
    {
        for (int i = 0; i < kSocketSetSize; ++i)
            m_clients[i].pAhead = &m_pAheads[i];
    }

    void Run();

private:
    bool Exit() const { return m_args.pbExit->load() != 0; }
    bool Abandon() const { return m_args.pbAbandon != nullptr && m_args.pbAbandon->load(); }

    void BuildSets();
    int WaitTimeoutMs() const;
    bool ListenerResting() const;
    void Pass();
    void ServeEntry(SOCKET s);
    void AcceptQueued();
    bool Accept();
    bool ReceivePackage(SOCKET s);
    void ShowInterval();
    bool WriteTest(SOCKET s, bool bReportedWritable);
    bool SendResponses(SOCKET s);
    bool SendOwed(SOCKET s, ClientState& client);
    void Close(SOCKET s);
    void AddClient(SOCKET s, const PackageSender& sender);
    int IndexOf(SOCKET s) const;
    void CloseAll();

    const ServerThreadArgs& m_args;
    WindowOps& m_ops;
    PackageRowAppender m_appender;
    SOCKET m_sockListen;

    SocketSet fdSocket;
    SocketSet fdRead;
    SocketSet fdSend;
    SocketSet fdException;
    std::unique_ptr<ReadAhead[]> m_pAheads;
    ClientState m_clients[kSocketSetSize];
    bool m_bBuffered = false;  // some client holds received bytes that no wait will report
    bool m_bAbandoned = false;

    unsigned char buf[kBufSize] = {};
    wchar_t pTempBuf[kTextBufSize] = {};
    wchar_t szStatus[kTextBufSize] = {};
    const unsigned char buf1[kResponseBufSize] = {};

    int nPackageIndex = 0;
    std::uint32_t dwLastTick = GetTickCount();
    bool m_bAcceptResting = false;
    std::uint32_t m_dwAcceptRestStart = 0;
};

void ServerWorker::Run()
{
    // A connection that vanishes between the wait and the accept must not block the run.
    SetNonBlocking(m_sockListen);
    SocketSetAdd(fdSocket, m_sockListen);
    for (;;) {
        BuildSets();
        const int nReady = WaitForSockets(&fdRead, &fdSend, &fdException, WaitTimeoutMs(),
                                          m_args.nWakeFd);
        // The wake descriptor is only ever signalled after one of the flags was set.
        if (Exit() || Abandon())
            ConsumeWakeSignal(m_args.nWakeFd);
        if (Abandon())
            break;
        if (fdSocket.fd_count == 1 && Exit())
            break;
        if (nReady > 0 || (nReady == 0 && m_bBuffered))
            Pass();
        if (m_bAbandoned)
            break;
    }
    CloseAll();
    m_ops.PostServerStopped();
}

// The wait overwrites the sets, so they are rebuilt from fdSocket before every wait.
void ServerWorker::BuildSets()
{
    if (m_bAcceptResting && GetTickCount() - m_dwAcceptRestStart >= kAcceptRestMs)
        m_bAcceptResting = false;
    const bool bExit = Exit();
    SocketSetClear(fdRead);
    SocketSetClear(fdSend);
    fdException = fdSocket;
    m_bBuffered = false;
    for (int i = 0; i < fdSocket.fd_count; ++i) {
        m_bBuffered = m_bBuffered || m_clients[i].pAhead->HasBytes();
        const SOCKET s = fdSocket.fd_array[i];
        const bool bListen = s == m_sockListen;
        if (!bListen || !(bExit || ListenerResting()))
            SocketSetAdd(fdRead, s);
        if (bExit || m_clients[i].nPending > 0 || m_clients[i].nOwedBytes > 0)
            SocketSetAdd(fdSend, s);
    }
}

int ServerWorker::WaitTimeoutMs() const
{
    if ((fdSocket.fd_count == 1 && Exit()) || m_bBuffered)
        return 0;
    int nMs = m_args.timings.nWaitTimeoutMs;
    if (m_bAcceptResting) {
        // Wake when the rest is over, so that the queued connection is taken then.
        const std::uint32_t dwRested = GetTickCount() - m_dwAcceptRestStart;
        const int nLeft = dwRested >= kAcceptRestMs ? 1 : static_cast<int>(kAcceptRestMs - dwRested);
        nMs = nLeft < nMs ? nLeft : nMs;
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
        ServeEntry(fdSocket.fd_array[nEntry]);
        if (m_bAbandoned || Abandon()) {
            m_bAbandoned = true;
            return;
        }
    }
}

void ServerWorker::ServeEntry(SOCKET s)
{
    bool bReceived = false;
    // Bytes already received count as readable: they begin a package, as unread bytes in the
    // socket would.
    if (SocketSetHas(fdRead, s) || m_clients[IndexOf(s)].pAhead->HasBytes()) {
        if (s == m_sockListen) {
            if (Exit())
                return;
            AcceptQueued();
        } else if (!ReceivePackage(s)) {
            return;
        } else {
            bReceived = true;
        }
    }
    if ((bReceived || SocketSetHas(fdSend, s)) && !WriteTest(s, SocketSetHas(fdSend, s)))
        return;
    if (SocketSetHas(fdException, s)) {
        LogSocketError();
        Close(s);
    }
}

// Takes every queued connection while the set has room: with a backlog of 1, connections
// left in the queue make the next ones sit out the client's SYN retry.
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
        LogSocketError();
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
    AddClient(sClient, PackageSender{ntohl(addrClient.sin_addr.s_addr), AddressPort(addrClient)});
    return true;
}

// False when the socket has been closed or the run is being abandoned.
bool ServerWorker::ReceivePackage(SOCKET s)
{
    std::wmemset(pTempBuf, L'\0', kTextBufSize);
    SocketByteSource source(s, m_args.nWakeFd, m_args.pbAbandon);
    int nError = 0;
    ReadAhead& ahead = *m_clients[IndexOf(s)].pAhead;
    switch (ReadPackage(source, ahead, buf, m_args.timings.nPackageDeadlineMs, &nError)) {
    case ReadResult::Package:
        break;
    case ReadResult::PeerClosed:
        Close(s);
        return false;
    case ReadResult::Failed:
    case ReadResult::DeadlineExpired:
        errno = nError;
        LogSocketError();
        Close(s);
        return false;
    case ReadResult::Abandoned:
        m_bAbandoned = true;
        return false;
    case ReadResult::Urgent:
        LogSocketError();
        Close(s);
        return false;
    }
    ShowInterval();
    ++nPackageIndex;
    ClientState& client = m_clients[IndexOf(s)];
    PackageRecord record;
    record.nPackageIndex = nPackageIndex;
    record.sender = client.sender;
    record.nArrivalMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    record.pBytes = buf;
    m_appender.Append(record);
    ++client.nPending;
    return true;
}

void ServerWorker::ShowInterval()
{
    const int nInterval = static_cast<int>(GetTickCount() - dwLastTick);
    const int nLen = std::swprintf(pTempBuf, kTextBufSize, L"Interval: %dms", nInterval);
    m_ops.SetWindowText(IDC_STATIC_INTERVAL, std::wstring_view(pTempBuf, nLen > 0 ? nLen : 0));
    dwLastTick = GetTickCount();
}

// A socket that has just sent a package is tested at once rather than after the next wait:
// its send buffer nearly always has room, and a client waiting for its answer gets it a wait
// sooner. While stopping, only a socket reported writable is closed. False when `s` has been
// closed.
bool ServerWorker::WriteTest(SOCKET s, bool bReportedWritable)
{
    if (Exit()) {
        if (!bReportedWritable)
            return true;
        Close(s);
        return false;
    }
    return SendResponses(s);
}

// One whole response per counted package while the box is checked; the count is used up
// either way. False when a send failed and the socket has been closed.
bool ServerWorker::SendResponses(SOCKET s)
{
    ClientState& client = m_clients[IndexOf(s)];
    if (client.nPending > 0 && m_ops.GetCheck(IDC_CHECK_RESPONSE) == 1)
        client.nOwedBytes += static_cast<long long>(client.nPending) * kResponseSize;
    client.nPending = 0;
    return SendOwed(s, client);
}

// Never waits for a peer that does not read: what its send buffer cannot take now stays
// owed, and the socket stays in the write set until it is sent.
bool ServerWorker::SendOwed(SOCKET s, ClientState& client)
{
    while (client.nOwedBytes > 0) {
        const int nChunk = static_cast<int>(
            client.nOwedBytes < kResponseBufSize ? client.nOwedBytes : kResponseBufSize);
        const int n = SendSome(s, buf1, nChunk, true);
        if (n == SOCKET_ERROR) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            LogSocketError();
            Close(s);
            return false;
        }
        client.nOwedBytes -= n;
    }
    return true;
}

void ServerWorker::Close(SOCKET s)
{
    CloseSocket(s);
    const int nIndex = IndexOf(s);
    // The closed entry's read-ahead moves to the end, ready for the next accept.
    std::rotate(m_clients + nIndex, m_clients + nIndex + 1, m_clients + fdSocket.fd_count);
    SocketSetRemove(fdSocket, s);
    m_ops.SetWindowText(IDC_STATIC_STATUS, L"Status: Disconnected.");
    m_ops.SetClientCount(fdSocket.fd_count - 1);
}

void ServerWorker::AddClient(SOCKET s, const PackageSender& sender)
{
    const int nBefore = fdSocket.fd_count;
    SocketSetAdd(fdSocket, s);
    if (fdSocket.fd_count == nBefore) {
        CloseSocket(s);
        return;
    }
    ClientState& client = m_clients[nBefore];
    client.nPending = 0;
    client.nOwedBytes = 0;
    client.pAhead->Reset();
    client.sender = sender;
    m_ops.SetClientCount(fdSocket.fd_count - 1);
}

// `s` is a member of fdSocket.
int ServerWorker::IndexOf(SOCKET s) const
{
    for (int i = 0; i < fdSocket.fd_count; ++i) {
        if (fdSocket.fd_array[i] == s)
            return i;
    }
    return 0;
}

// The set is not emptied: after a stop only the listening socket is left in it.
void ServerWorker::CloseAll()
{
    for (int i = 0; i < fdSocket.fd_count; ++i)
        CloseSocket(fdSocket.fd_array[i]);
}

}  // namespace

unsigned ServerThread(const ServerThreadArgs& args)
{
    ServerWorker worker(args);
    worker.Run();
    return 0;
}
