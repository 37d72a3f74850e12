// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/RefusedFlood.h"

#include <poll.h>

#include <chrono>

#include "platform/Socket.h"
#include "platform/SocketAddress.h"

CRefusedFlood::CRefusedFlood(std::uint16_t nPort, int nPerSecond)
    : m_nPort(nPort), m_nPerSecond(nPerSecond), m_thread([this] { Run(); })
{
}

long long CRefusedFlood::Stop()
{
    m_bStop = true;
    if (m_thread.joinable())
        m_thread.join();
    return m_nConnections;
}

// Paced against the start, so that a slow connection is made up for by the next ones.
void CRefusedFlood::Run()
{
    SocketAddress source, target;
    std::string error;
    if (!ResolveHost("127.0.0.9", 0, AF_INET, &source, error) ||
        !ResolveHost("127.0.0.1", m_nPort, AF_INET, &target, error))
        return;
    const auto start = std::chrono::steady_clock::now();
    while (!m_bStop) {
        const auto due = start + std::chrono::microseconds(1'000'000 * m_nConnections / m_nPerSecond);
        std::this_thread::sleep_until(due);
        ConnectOnce(source, target);
        ++m_nConnections;
    }
}

void CRefusedFlood::ConnectOnce(const SocketAddress& source, const SocketAddress& target)
{
    const SOCKET s = CreateTcpSocket(AF_INET);
    if (s == INVALID_SOCKET)
        return;
    if (BindAddress(s, source) == 0 && ConnectSocket(s, target) == 0) {
        // The reset ends the stream: the receive fails (or reads its end) once it has come.
        pollfd pfd{s, POLLIN, 0};
        ::poll(&pfd, 1, 1000);
        char byte = 0;
        ReceiveSome(s, &byte, 1, true);
    }
    CloseSocket(s);
}
