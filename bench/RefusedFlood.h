// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class SocketAddress;

// Connections that the server's allow-list refuses, opened from 127.0.0.9 at a steady rate on
// a thread of their own until Stop(): each is connected, waited on until the server has reset
// it, and closed.
class CRefusedFlood {
public:
    CRefusedFlood(std::uint16_t nPort, int nPerSecond);
    ~CRefusedFlood() { Stop(); }

    // Returns the connections made.
    long long Stop();

private:
    void Run();
    void ConnectOnce(const SocketAddress& source, const SocketAddress& target);

    std::uint16_t m_nPort;
    int m_nPerSecond;
    std::atomic<bool> m_bStop{false};
    long long m_nConnections = 0;
    std::thread m_thread;
};
