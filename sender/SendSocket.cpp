// SPDX-License-Identifier: GPL-3.0-or-later
#include "sender/SendSocket.h"

#include <vector>

#include "sender/SendOptions.h"

std::string SendTarget::Text() const
{
    return addr.Text();
}

bool ResolveTarget(const SendOptions& options, std::uint16_t port, SendTarget& target,
                   std::string& error)
{
    target.bSource = !options.strSource.empty();
    if (target.bSource &&
        !ResolveHost(options.strSource.c_str(), 0, AF_UNSPEC, &target.source, error)) {
        error = "cannot resolve the source " + options.strSource + ": " + error;
        return false;
    }
    const int family = target.bSource ? target.source.Family() : AF_UNSPEC;
    if (!ResolveHost(options.strHost.c_str(), port, family, &target.addr, error)) {
        error = "cannot resolve " + options.strHost + (target.bSource ? " to an address of the "
                "source's family" : "") + ": " + error;
        return false;
    }
    return true;
}

ConnectResult ConnectToTarget(const SendTarget& target)
{
    ConnectResult result;
    result.sock = CreateTcpSocket(target.addr.Family());
    if (result.sock == INVALID_SOCKET) {
        result.nError = LastSocketError();
        result.pszStep = "socket";
        return result;
    }
    result.pszStep = "bind";
    if (!target.bSource || BindAddress(result.sock, target.source) == 0) {
        result.pszStep = "connect";
        if (ConnectSocket(result.sock, target.addr) == 0 && SetNonBlocking(result.sock) == 0) {
            SetNoDelay(result.sock);
            return result;
        }
    }
    result.nError = LastSocketError();
    CloseSocket(result.sock);
    result.sock = INVALID_SOCKET;
    return result;
}

int DrainSocket(SOCKET s, std::uint64_t& nBytes)
{
    // What the peer sends is only counted, so every connection of the thread shares one buffer.
    thread_local std::vector<unsigned char> scratch(64 * 1024);
    for (;;) {
        const int n = ReceiveSome(s, scratch.data(), static_cast<int>(scratch.size()), true);
        if (n <= 0)
            return n;
        nBytes += static_cast<std::uint64_t>(n);
    }
}
