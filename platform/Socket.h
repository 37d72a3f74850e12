// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>

struct sockaddr_in;
class SocketAddress;

// Thin POSIX binding for the server's sockets. Every call that fails leaves errno as the
// failing system call set it, so the caller can log it right away.
using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;
inline constexpr int kSocketSetSize = 64;

// An ordered set of at most kSocketSetSize sockets. Order matters to the worker: the
// listening socket is entry 0 and clients follow in order of acceptance.
struct SocketSet {
    int fd_count = 0;
    SOCKET fd_array[kSocketSetSize] = {};
};

void SocketSetClear(SocketSet& set);
// Appends `s` unless it is already there or the set is full.
void SocketSetAdd(SocketSet& set, SOCKET s);
// Removes `s` and moves every later entry one place down.
void SocketSetRemove(SocketSet& set, SOCKET s);
bool SocketSetHas(const SocketSet& set, SOCKET s);

// Waits at most `timeoutMs` for readiness: read (data, a pending connection, end of stream or
// an error), write, and exception (urgent data); a negative `timeoutMs` waits without limit.
// Returns the number of ready memberships, 0 on time-out and -1 on error (EBADF when a member
// is not an open descriptor), and trims each non-null set to its ready members. A readable
// `wakeFd` (-1 for none) ends the wait early without being counted; `pbWoken`, when given,
// tells whether it was readable.
int WaitForSockets(SocketSet* pRead, SocketSet* pWrite, SocketSet* pException, int timeoutMs,
                   int wakeFd = -1, bool* pbWoken = nullptr);

// Start-up and shut-down of the socket library: nothing to do on POSIX.
int SocketStartup();
void SocketCleanup();

// The calling thread's last socket error: errno, so read it before any other call.
int LastSocketError();
// The error of a non-blocking call that found nothing to do yet.
bool IsWouldBlock(int nError);

// Milliseconds of a monotonic clock, wrapping at 2^32.
std::uint32_t GetTickCount();

SOCKET CreateTcpSocket();
// A TCP socket of `family` (AF_INET or AF_INET6).
SOCKET CreateTcpSocket(int family);
// Whether an IPv6 socket takes IPv6 peers only (`bOnly`) or IPv4 peers too (dual-stack).
int SetIPv6Only(SOCKET s, bool bOnly);
// 1 when an IPv6 socket also takes IPv4 peers, 0 when not, -1 on failure.
int IsDualStack(SOCKET s);
// 0 when a socket can be bound to `addr` on a port of the system's choice (the address is
// one of this machine's), else the bind's errno (EADDRNOTAVAIL, EAFNOSUPPORT ...). Nothing
// stays bound.
int CheckLocalAddress(const SocketAddress& addr);
int SetReuseAddress(SOCKET s);
int BindAnyAddress(SOCKET s, std::uint16_t port);
int ListenSocket(SOCKET s, int backlog);
int SetNonBlocking(SOCKET s);
// Accepts one connection; fills `pAddr` with the peer's address.
SOCKET AcceptSocket(SOCKET sockListen, sockaddr_in* pAddr);
SOCKET AcceptSocket(SOCKET sockListen, SocketAddress* pAddr);
int SetReceiveTimeout(SOCKET s, int milliseconds);
// One receive call; MSG_DONTWAIT when `bNoWait`. -1 on failure, 0 when the peer has closed.
int ReceiveSome(SOCKET s, void* pBuf, int nLen, bool bNoWait = false);
// 1 when the next byte to receive is the urgent mark, 0 when not, -1 on failure.
int AtUrgentMark(SOCKET s);
// The bytes that a receive could take now, -1 on failure.
int WaitingBytes(SOCKET s);
// One send call that never raises SIGPIPE; MSG_DONTWAIT when `bNoWait`.
int SendSome(SOCKET s, const void* pBuf, int nLen, bool bNoWait = false);
void CloseSocket(SOCKET s);
// Makes the next close a reset (RST) instead of an orderly close.
int SetResetOnClose(SOCKET s);

// Client side, for the sending tool and tests.
// Fills `pAddr` with the first IPv4 address of `szHost` (a name or dotted address); on failure
// returns false and sets `error` to the resolver's reason.
bool ResolveIPv4(const char* szHost, std::uint16_t port, sockaddr_in* pAddr, std::string& error);
int ConnectSocket(SOCKET s, const sockaddr_in& addr);
// The address of `szHost` (a name, an IPv4 or an IPv6 address) of `family` (AF_UNSPEC:
// either; a name's first IPv4 address when it has one, else its first IPv6 one), with
// `port`; on failure returns false and sets `error` to the resolver's reason.
bool ResolveHost(const char* szHost, std::uint16_t port, int family, SocketAddress* pAddr,
                 std::string& error);
int ConnectSocket(SOCKET s, const SocketAddress& addr);
// Binds to `addr`: a listening address, or a client's local address (port 0: any free one).
int BindAddress(SOCKET s, const SocketAddress& addr);
// Binds a client socket to `addr` (its port 0: any free one) before it connects.
int BindAddress(SOCKET s, const sockaddr_in& addr);
// Sends small writes at once instead of holding them back to fill a segment.
int SetNoDelay(SOCKET s);
// Ends the sending direction: the peer reads end of stream after the data already sent.
int ShutdownSend(SOCKET s);
// The address a bound socket has; SOCKET_ERROR on failure.
int LocalAddress(SOCKET s, sockaddr_in* pAddr);
int LocalAddress(SOCKET s, SocketAddress* pAddr);
// The port a bound socket has, in host byte order; 0 on failure.
std::uint16_t LocalPort(SOCKET s);

// Dotted-decimal address and host-order port of an IPv4 socket address.
std::string AddressText(const sockaddr_in& addr);
std::uint16_t AddressPort(const sockaddr_in& addr);
