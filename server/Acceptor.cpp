// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/Acceptor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cwchar>

#include "platform/Wakeup.h"
#include "platform/AllowList.h"
#include "server/ClientCommands.h"
#include "server/ConnectionEvents.h"
#include "server/PeerSender.h"
#include "server/ErrorLog.h"
#include "server/RunClock.h"
#include "server/WindowOps.h"

namespace {

// After an accept that failed for lack of descriptors, the listening socket rests this long.
constexpr std::uint32_t kAcceptRestMs = 1000;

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

std::uint64_t MonotonicMs()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

Acceptor::Acceptor(RunShared& shared, std::vector<std::unique_ptr<WorkerInbox>>& inboxes)
    : m_shared(shared), m_inboxes(inboxes), m_sockListen(shared.ListenSocket())
{
}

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
            const Locked lock(m_shared);
            if (m_shared.State(lock).nWorkersEnded == static_cast<int>(m_inboxes.size()))
                return;
        }
        Wait(false, m_shared.Timings().nWaitTimeoutMs);
        if (Abandon())
            WakeWorkers(false);
    }
}

int Acceptor::WaitTimeoutMs() const
{
    if (!m_bAcceptResting)
        return m_shared.Timings().nWaitTimeoutMs;
    return std::min(m_shared.Timings().nWaitTimeoutMs,
                    MsLeft(m_dwAcceptRestStart, kAcceptRestMs, GetTickCount()));
}

// A full run cannot take the queued connection, and after running out of descriptors the
// next accept would fail the same way; either would make every wait return at once.
bool Acceptor::ListenerResting()
{
    if (m_bAcceptResting && GetTickCount() - m_dwAcceptRestStart >= kAcceptRestMs)
        m_bAcceptResting = false;
    const Locked lock(m_shared);
    return m_shared.State(lock).nClients >= kSocketSetSize - 1 || m_bAcceptResting;
}

// Waits for a connection (when `bListen`), a signal of the stop, the window or a queued
// command, or a worker's news. True when the listener is readable.
bool Acceptor::Wait(bool bListen, int nTimeoutMs)
{
    SocketSet fdRead;
    SocketSetClear(fdRead);
    SocketSetAdd(fdRead, m_shared.WakeAccept().Fd());
    if (bListen)
        SocketSetAdd(fdRead, m_sockListen);
    Wakeup* pWakeup = m_shared.FrontEndWakeup();
    const int nWakeFd = pWakeup != nullptr ? pWakeup->Fd() : -1;
    bool bWoken = false;
    const int nReady = WaitForSockets(&fdRead, nullptr, nullptr, nTimeoutMs, nWakeFd, &bWoken);
    // Drained before the commands are taken, so that none posted meanwhile waits unseen.
    if (bWoken)
        pWakeup->Drain();
    RouteCommands();
    if (nReady > 0 && SocketSetHas(fdRead, m_shared.WakeAccept().Fd()))
        m_shared.WakeAccept().Drain();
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
    SocketAddress addrClient;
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
    addrClient = addrClient.Unmapped();
    if (const AllowList* pAllow = m_shared.Allow(); pAllow != nullptr && !pAllow->Allows(addrClient)) {
        Refuse(sClient, addrClient);
        return true;
    }
    if (SetReceiveTimeout(sClient, m_shared.Timings().nPackageDeadlineMs) == SOCKET_ERROR)
        LogSocketError();
    HandOver(sClient, addrClient);
    return true;
}

// A reset rather than an orderly close, so that the peer learns at once that it is not
// served; it takes a connection number for the session's record, and nothing else.
void Acceptor::Refuse(SOCKET s, const SocketAddress& addrClient)
{
    SetResetOnClose(s);
    CloseSocket(s);
    const PackageSender sender = SenderOf(addrClient);
    const std::string strSender = SenderText(sender);
    std::wmemset(szStatus, L'\0', kTextBufSize);
    const int nLen = std::swprintf(szStatus, kTextBufSize, L"Status: Refused %s (not in --allow)",
                                   strSender.c_str());
    const std::uint64_t nConnection = s_nNextConnectionId++;
    {
        const Locked lock(m_shared);
        m_shared.Ops(lock).SetWindowText(IDC_STATIC_STATUS,
                                         std::wstring_view(szStatus, nLen > 0 ? nLen : 0));
        if (ConnectionEvents* pEvents = m_shared.Events(lock))
            pEvents->Refused(nConnection, sender, WallClockUs());
    }
    const std::string strEntry = m_refusals.Refused(sender, MonotonicMs());
    if (!strEntry.empty())
        LogErrorMessage(strEntry.c_str());
}

// The Index starts again at every accepted connection, before any package of it can come.
void Acceptor::HandOver(SOCKET s, const SocketAddress& addrClient)
{
    std::wmemset(szStatus, L'\0', kTextBufSize);
    // In wide formatting "%s" takes narrow text; an address is plain ASCII. An IPv6 one is
    // bracketed, so that its port stays apart from it.
    const std::string strAddress = addrClient.IsIPv6() ? "[" + addrClient.AddressText() + "]"
                                                       : addrClient.AddressText();
    const int nLen = std::swprintf(szStatus, kTextBufSize, L"Status: Client connected from %s:%d",
                                   strAddress.c_str(), static_cast<int>(addrClient.Port()));
    int nWorker = 0;
    WorkerInbox& inbox = LeastBusyInbox(nWorker);
    const std::uint64_t nConnection = s_nNextConnectionId++;
    {
        const Locked lock(m_shared);
        RunShared::Guarded& run = m_shared.State(lock);
        WindowOps& ops = m_shared.Ops(lock);
        run.dwLastTick = GetTickCount();
        ops.SetWindowText(IDC_STATIC_STATUS, std::wstring_view(szStatus, nLen > 0 ? nLen : 0));
        run.nPackageIndex = 0;
        ops.SetClientCount(++run.nClients);
        run.owners.emplace(nConnection, nWorker);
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
    ClientCommandQueue* pCommands = m_shared.Commands();
    if (pCommands == nullptr)
        return;
    pCommands->Take(m_commands);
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
        const Locked lock(m_shared);
        const auto& owners = m_shared.State(lock).owners;
        const auto it = owners.find(nConnection);
        if (it != owners.end())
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

