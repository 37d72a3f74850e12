// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/LoopbackPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// Picks a port for a server about to be started and then waits until that server accepts.
// FindFreePort lets the kernel choose and reads the number back, but does not hold the port
// afterwards, so it should be used soon. WaitForListener then probes it with short connections.
sockaddr_in LoopbackAddress(std::uint16_t nPort)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(nPort);
    return addr;
}

}  // namespace

std::uint16_t FindFreePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = LoopbackAddress(0);
    socklen_t nLen = sizeof addr;
    std::uint16_t nPort = 0;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
        && ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &nLen) == 0)
        nPort = ntohs(addr.sin_port);
    if (s >= 0)
        ::close(s);
    return nPort;
}

bool WaitForListener(std::uint16_t nPort, int nTimeoutMs)
{
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    const sockaddr_in addr = LoopbackAddress(nPort);
    // At least one attempt is made, even with a timeout of 0. Each attempt takes a new socket, as
    // one whose connect failed cannot portably be used again.
    do {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        const bool bConnected =
            s >= 0 && ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        if (s >= 0)
            ::close(s);
        if (bConnected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < tDeadline);
    return false;
}
