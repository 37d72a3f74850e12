// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/ListenSocket.h"

#include <sys/socket.h>

#include "server/ErrorLog.h"

namespace {

// A loopback client completes its handshakes inside its own connect() calls, while a woken
// worker may wait a scheduler slice or more for a processor: hundreds of quick connections
// on a busy machine. Every connection that finds the queue full loses its SYN and waits a
// second for the retry, so the queue is as long as the system allows.
constexpr int kListenBacklog = SOMAXCONN;

ListenResult Failed(const char* pszStep, int nError, std::FILE* report)
{
    std::fprintf(report, "%s failed!\n", pszStep);
    std::fflush(report);
    return ListenResult{INVALID_SOCKET, pszStep, nError};
}

}  // namespace

ListenResult OpenListenSocket(const SocketAddress& address, std::FILE* report)
{
    SOCKET sock = CreateTcpSocket(address.Family());
    if (sock == INVALID_SOCKET)
        return Failed("socket", LastSocketError(), report);

    // Lets a restart bind the port while connections of the last run linger in TIME_WAIT;
    // without it the bind may still succeed, so a failure is only logged.
    if (SetReuseAddress(sock) == SOCKET_ERROR)
        LogSocketError();
    // Every IPv6 address takes the IPv4 ones too where the system lets it; a system that
    // does not stays IPv6 only, which the listening line then says.
    if (address.IsIPv6() && address.IsAny())
        SetIPv6Only(sock, false);
    if (BindAddress(sock, address) == SOCKET_ERROR) {
        const int nError = LastSocketError();
        ListenResult result = Failed("bind", nError, report);
        LogSocketError(nError);
        CloseSocket(sock);
        return result;
    }
    if (ListenSocket(sock, kListenBacklog) == SOCKET_ERROR) {
        const int nError = LastSocketError();
        CloseSocket(sock);
        return Failed("listen", nError, report);
    }
    return ListenResult{sock, nullptr, 0, address.IsIPv6() && IsDualStack(sock) == 1};
}

ListenResult OpenListenSocket(std::uint16_t port, std::FILE* report)
{
    SocketAddress address;
    address.SetPort(port);
    return OpenListenSocket(address, report);
}

std::string ListeningText(const SocketAddress& address, const ListenResult& result)
{
    SocketAddress bound = address;
    bound.SetPort(LocalPort(result.sock));
    std::string text = bound.Text();
    if (address.IsIPv6() && address.IsAny())
        text += result.bDualStack ? " (IPv6 and IPv4)" : " (IPv6 only)";
    return text;
}
