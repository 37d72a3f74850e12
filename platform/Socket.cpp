// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Socket.h"

#include "platform/SocketAddress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

// Wraps the POSIX socket calls and adds a select()-like wait built on poll(). Callers fill
// SocketSets; WaitForSockets merges them into one PollList, waits through PollUntil and trims each
// set in place, so the sets must be filled again before the next wait. Several address functions
// exist twice, for a plain sockaddr_in and for a SocketAddress of either family. Sockets that are
// created or accepted here belong to the caller, who closes them with CloseSocket.
void SocketSetClear(SocketSet& set)
{
    set.fd_count = 0;
}

void SocketSetAdd(SocketSet& set, SOCKET s)
{
    // A full set drops the socket silently; SocketSetHas tells afterwards whether it got in.
    if (SocketSetHas(set, s) || set.fd_count >= kSocketSetSize)
        return;
    set.fd_array[set.fd_count++] = s;
}

void SocketSetRemove(SocketSet& set, SOCKET s)
{
    for (int i = 0; i < set.fd_count; ++i) {
        if (set.fd_array[i] != s)
            continue;
        // Removing index 1 of 5 entries moves 5 - 1 - 1 = 3 of them down; for the last entry the
        // length is 0.
        std::memmove(&set.fd_array[i], &set.fd_array[i + 1],
                     sizeof(SOCKET) * static_cast<std::size_t>(set.fd_count - i - 1));
        --set.fd_count;
        return;
    }
}

bool SocketSetHas(const SocketSet& set, SOCKET s)
{
    for (int i = 0; i < set.fd_count; ++i) {
        if (set.fd_array[i] == s)
            return true;
    }
    return false;
}

namespace {

// poll() reports POLLHUP and POLLERR without being asked. Counting them as ready lets the caller's
// next receive or send meet the end of stream or the error.
constexpr short kReadEvents = POLLIN | POLLHUP | POLLERR;
constexpr short kWriteEvents = POLLOUT | POLLHUP | POLLERR;

// One poll entry per socket of the union of the three sets, plus the wake descriptor.
struct PollList {
    // Three full sets of 64 sockets and the wake descriptor need 193 entries, so Entry cannot run
    // past the end even when no socket is shared.
    pollfd fds[3 * kSocketSetSize + 1];
    nfds_t count = 0;

    void Watch(const SocketSet* pSet, short events)
    {
        if (pSet == nullptr)
            return;
        for (int i = 0; i < pSet->fd_count; ++i)
            Entry(pSet->fd_array[i]).events |= events;
    }

    // Finds the entry of `fd` or appends one with no events. A socket that is in several sets thus
    // has one entry, in which Watch joins the events of them all.
    pollfd& Entry(int fd)
    {
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].fd == fd)
                return fds[i];
        }
        fds[count] = pollfd{fd, 0, 0};
        return fds[count++];
    }

    bool AnyInvalid() const
    {
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents & POLLNVAL)
                return true;
        }
        return false;
    }

    short Revents(int fd) const
    {
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].fd == fd)
                return fds[i].revents;
        }
        return 0;
    }
};

// Keeps the members whose poll result has one of `events`; returns how many stayed.
int TrimToReady(SocketSet* pSet, const PollList& list, short events)
{
    if (pSet == nullptr)
        return 0;
    // Collected apart from the set being read; the members that stay keep their order.
    SocketSet ready;
    for (int i = 0; i < pSet->fd_count; ++i) {
        if (list.Revents(pSet->fd_array[i]) & events)
            ready.fd_array[ready.fd_count++] = pSet->fd_array[i];
    }
    *pSet = ready;
    return ready.fd_count;
}

// poll() with EINTR retried against the original deadline; a negative limit waits for ever.
int PollUntil(pollfd* fds, nfds_t count, int timeoutMs)
{
    // Noted now because timeoutMs is rewritten in the loop; without a limit the deadline is never
    // used.
    const bool bForever = timeoutMs < 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int n = ::poll(fds, count, timeoutMs);
        if (n >= 0 || errno != EINTR)
            return n;
        if (bForever)
            continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A wait of 1000 ms interrupted after 300 goes on for about 700. Past the deadline the
        // limit is 0, never negative, since a negative one would wait for ever.
        timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
}

}  // namespace

int WaitForSockets(SocketSet* pRead, SocketSet* pWrite, SocketSet* pException, int timeoutMs,
                   int wakeFd, bool* pbWoken)
{
    PollList list;
    list.Watch(pRead, POLLIN);
    list.Watch(pWrite, POLLOUT);
    list.Watch(pException, POLLPRI);
    if (wakeFd >= 0)
        list.Entry(wakeFd).events |= POLLIN;

    // On failure the sets and `pbWoken` are left as they were.
    if (PollUntil(list.fds, list.count, timeoutMs) < 0)
        return -1;
    // A descriptor that is not open fails the whole wait, as it would with select(); reporting
    // nothing ready instead would make the caller's loop spin on it.
    if (list.AnyInvalid()) {
        errno = EBADF;
        return -1;
    }
    // Nothing is read from the descriptor here, so it stays readable, and ends later waits too,
    // until its owner drains it.
    if (pbWoken != nullptr)
        *pbWoken = wakeFd >= 0 && (list.Revents(wakeFd) & POLLIN) != 0;
    // A socket ready in two sets counts twice. A wait ended by the wake descriptor alone returns 0
    // like a time-out; `pbWoken` tells them apart.
    int nReady = TrimToReady(pRead, list, kReadEvents);
    nReady += TrimToReady(pWrite, list, kWriteEvents);
    nReady += TrimToReady(pException, list, POLLPRI);
    return nReady;
}

int SocketStartup()
{
    return 0;
}

void SocketCleanup()
{
}

int LastSocketError()
{
    return errno;
}

bool IsWouldBlock(int nError)
{
    // POSIX lets the two codes differ, though on Linux they are equal.
    return nError == EAGAIN || nError == EWOULDBLOCK;
}

std::uint32_t GetTickCount()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // The cast keeps the low 32 bits, which wrap after about 49.7 days. Subtract unsigned values
    // to get elapsed time: from 4294967290 to 5 is 11 ms.
    return static_cast<std::uint32_t>(ms.count());
}

SOCKET CreateTcpSocket()
{
    // SOCK_CLOEXEC sets the flag in the same call, so a program started from another thread at
    // that moment cannot inherit the socket.
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

SOCKET CreateTcpSocket(int family)
{
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

int SetIPv6Only(SOCKET s, bool bOnly)
{
    int on = bOnly ? 1 : 0;
    return ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
}

int IsDualStack(SOCKET s)
{
    int on = 0;
    socklen_t nLen = sizeof on;
    if (::getsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, &nLen) != 0)
        return -1;
    // The option says "IPv6 only", so dual-stack is its opposite.
    return on == 0 ? 1 : 0;
}

int CheckLocalAddress(const SocketAddress& addr)
{
    const SOCKET s = CreateTcpSocket(addr.Family());
    if (s == INVALID_SOCKET)
        return errno;
    SocketAddress probe = addr;
    // With port 0 the system picks a free one, so a port already in use cannot make the address
    // look unusable.
    probe.SetPort(0);
    const int nResult = BindAddress(s, probe);
    // Taken before close(), which may overwrite errno.
    const int nError = nResult == 0 ? 0 : errno;
    ::close(s);
    return nError;
}

int SetReuseAddress(SOCKET s)
{
    int on = 1;
    // Has to be set before the bind to have an effect: it lets a restarted server bind while old
    // connections on the port are still in TIME_WAIT.
    return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int BindAnyAddress(SOCKET s, std::uint16_t port)
{
    sockaddr_in addServ{};
    addServ.sin_family = AF_INET;
    addServ.sin_port = htons(port);
    addServ.sin_addr.s_addr = htonl(INADDR_ANY);
    return ::bind(s, reinterpret_cast<const sockaddr*>(&addServ), sizeof addServ);
}

int ListenSocket(SOCKET s, int backlog)
{
    return ::listen(s, backlog);
}

int SetNonBlocking(SOCKET s)
{
    // The present flags are read first, so that setting O_NONBLOCK keeps the others.
    int flags = ::fcntl(s, F_GETFL);
    if (flags < 0)
        return SOCKET_ERROR;
    return ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
}

SOCKET AcceptSocket(SOCKET sockListen, sockaddr_in* pAddr)
{
    socklen_t nAddrLen = sizeof *pAddr;
    // On Linux the new socket does not inherit O_NONBLOCK from the listening one, so it starts out
    // blocking.
    return ::accept4(sockListen, reinterpret_cast<sockaddr*>(pAddr), &nAddrLen, SOCK_CLOEXEC);
}

SOCKET AcceptSocket(SOCKET sockListen, SocketAddress* pAddr)
{
    // sockaddr_storage has room for a peer of either family; Assign then picks by the family
    // found.
    sockaddr_storage peer{};
    socklen_t nAddrLen = sizeof peer;
    const SOCKET s = ::accept4(sockListen, reinterpret_cast<sockaddr*>(&peer), &nAddrLen,
                               SOCK_CLOEXEC);
    if (s != INVALID_SOCKET)
        pAddr->Assign(reinterpret_cast<const sockaddr*>(&peer), nAddrLen);
    return s;
}

int SetReceiveTimeout(SOCKET s, int milliseconds)
{
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    // 1500 ms becomes 1 s and 500000 µs. A time of 0 means no time-out at all.
    tv.tv_usec = (milliseconds % 1000) * 1000;
    return ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int ReceiveSome(SOCKET s, void* pBuf, int nLen, bool bNoWait)
{
    ssize_t n;
    do {
        // A signal that arrives before any data restarts the call. MSG_DONTWAIT holds for this
        // call only and leaves the socket's own mode alone.
        n = ::recv(s, pBuf, static_cast<std::size_t>(nLen), bNoWait ? MSG_DONTWAIT : 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int AtUrgentMark(SOCKET s)
{
    return ::sockatmark(s);
}

int WaitingBytes(SOCKET s)
{
    int n = 0;
    return ::ioctl(s, FIONREAD, &n) == 0 ? n : -1;
}

int SendSome(SOCKET s, const void* pBuf, int nLen, bool bNoWait)
{
    ssize_t n;
    do {
        // May take fewer than nLen bytes, so the caller has to send the rest. A closed connection
        // gives EPIPE instead of the signal.
        n = ::send(s, pBuf, static_cast<std::size_t>(nLen), MSG_NOSIGNAL | (bNoWait ? MSG_DONTWAIT : 0));
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

void CloseSocket(SOCKET s)
{
    ::close(s);
}

int SetResetOnClose(SOCKET s)
{
    // Lingering is on with a time of 0, which makes close() discard unsent data and reset the
    // connection.
    linger lingerZero{1, 0};
    return ::setsockopt(s, SOL_SOCKET, SO_LINGER, &lingerZero, sizeof lingerZero);
}

bool ResolveIPv4(const char* szHost, std::uint16_t port, sockaddr_in* pAddr, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pList = nullptr;
    const int nResult = ::getaddrinfo(szHost, nullptr, &hints, &pList);
    if (nResult != 0) {
        error = ::gai_strerror(nResult);
        return false;
    }
    // The hints ask for AF_INET only, so the first entry is a sockaddr_in; it is copied out before
    // the list is freed.
    std::memcpy(pAddr, pList->ai_addr, sizeof *pAddr);
    pAddr->sin_port = htons(port);
    ::freeaddrinfo(pList);
    return true;
}

bool ResolveHost(const char* szHost, std::uint16_t port, int family, SocketAddress* pAddr,
                 std::string& error)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pList = nullptr;
    const int nResult = ::getaddrinfo(szHost, nullptr, &hints, &pList);
    if (nResult != 0) {
        // EAI_SYSTEM only says that the reason is in errno.
        error = nResult == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(nResult);
        return false;
    }
    // A name with addresses of both families gives its IPv4 one, as before IPv6 was known
    // here: a server that listens on IPv4 only is still found at "localhost".
    const addrinfo* pChosen = nullptr;
    for (const addrinfo* p = pList; p != nullptr; p = p->ai_next) {
        // The first IPv6 entry is kept provisionally. With an IPv6 address listed before an IPv4
        // one, the IPv4 one replaces it and ends the search; a later IPv6 entry never does.
        if (p->ai_family == AF_INET || (p->ai_family == AF_INET6 && pChosen == nullptr))
            pChosen = p;
        if (pChosen != nullptr && pChosen->ai_family == AF_INET)
            break;
    }
    const bool bFound = pChosen != nullptr && pAddr->Assign(pChosen->ai_addr, pChosen->ai_addrlen);
    ::freeaddrinfo(pList);
    if (!bFound) {
        error = "no IPv4 or IPv6 address";
        return false;
    }
    // Set after Assign, which overwrites the port with the rest of the address.
    pAddr->SetPort(port);
    return true;
}

int ConnectSocket(SOCKET s, const SocketAddress& addr)
{
    return ::connect(s, addr.Get(), addr.Length());
}

int BindAddress(SOCKET s, const SocketAddress& addr)
{
    return ::bind(s, addr.Get(), addr.Length());
}

int ConnectSocket(SOCKET s, const sockaddr_in& addr)
{
    return ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

int BindAddress(SOCKET s, const sockaddr_in& addr)
{
    return ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

int SetNoDelay(SOCKET s)
{
    // Set this for short request and reply exchanges, where a held-back segment would add delay.
    int on = 1;
    return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int ShutdownSend(SOCKET s)
{
    return ::shutdown(s, SHUT_WR);
}

int LocalAddress(SOCKET s, sockaddr_in* pAddr)
{
    socklen_t nLen = sizeof *pAddr;
    return ::getsockname(s, reinterpret_cast<sockaddr*>(pAddr), &nLen) == 0 ? 0 : SOCKET_ERROR;
}

int LocalAddress(SOCKET s, SocketAddress* pAddr)
{
    sockaddr_storage local{};
    socklen_t nLen = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &nLen) != 0)
        return SOCKET_ERROR;
    return pAddr->Assign(reinterpret_cast<const sockaddr*>(&local), nLen) ? 0 : SOCKET_ERROR;
}

std::uint16_t LocalPort(SOCKET s)
{
    SocketAddress addr;
    // An unbound socket also has port 0, so 0 alone does not prove a failure.
    if (LocalAddress(s, &addr) == SOCKET_ERROR)
        return 0;
    return addr.Port();
}

std::string AddressText(const sockaddr_in& addr)
{
    // INET_ADDRSTRLEN covers the longest dotted address and its terminating zero.
    char szAddr[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, szAddr, sizeof szAddr);
    return szAddr;
}

std::uint16_t AddressPort(const sockaddr_in& addr)
{
    return ntohs(addr.sin_port);
}
