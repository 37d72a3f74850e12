// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// A test client on 127.0.0.1, written straight against POSIX so that it shares no code with
// the server it exercises. Every wait is bounded; no call raises SIGPIPE.
class LoopbackClient {
public:
    using Bytes = std::vector<unsigned char>;

    LoopbackClient() = default;
    explicit LoopbackClient(std::uint16_t port) { Connect(port); }
    ~LoopbackClient() { Close(); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // Makes the socket; Connect does so itself when it has not been made yet.
    bool Open()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return m_fd >= 0;
    }

    // A failed connect closes the socket, so that the next try starts from a fresh one.
    bool Connect(std::uint16_t port)
    {
        if (m_fd < 0 && !Open())
            return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bConnected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (!m_bConnected)
            Close();
        return m_bConnected;
    }

    bool Connected() const { return m_bConnected; }
    int Fd() const { return m_fd; }

    bool Send(const Bytes& bytes, int nFlags = 0) { return Send(bytes.data(), bytes.size(), nFlags); }
    // Loops over partial sends, which a send time-out or a signal can leave.
    bool Send(const unsigned char* p, std::size_t n, int nFlags = 0)
    {
        while (n > 0) {
            const ssize_t nSent = ::send(m_fd, p, n, nFlags | MSG_NOSIGNAL);
            if (nSent <= 0)
                return false;
            p += nSent;
            n -= static_cast<std::size_t>(nSent);
        }
        return true;
    }

    // One send per byte, with a pause between them so that they travel in separate segments.
    bool SendByteByByte(const Bytes& bytes)
    {
        for (unsigned char byte : bytes) {
            if (!Send(&byte, 1))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    bool SendUrgent(unsigned char byte) { return Send(&byte, 1, MSG_OOB); }

    // The client's own port, which the server sees as the sender's.
    std::uint16_t LocalPort() const
    {
        sockaddr_in addr{};
        socklen_t nLen = sizeof addr;
        if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0)
            return 0;
        return ntohs(addr.sin_port);
    }

    // Reads until `nBytes` have arrived, the peer closes, or `timeout` passes.
    Bytes Read(std::size_t nBytes, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        Bytes bytes;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (bytes.size() < nBytes && WaitReadableUntil(deadline)) {
            unsigned char chunk[4096];
            const std::size_t nWanted = std::min(sizeof chunk, nBytes - bytes.size());
            const ssize_t n = ::recv(m_fd, chunk, nWanted, 0);
            if (n <= 0)
                break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

    // Bytes that have arrived by now, without waiting.
    std::size_t Pending()
    {
        unsigned char chunk[4096];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT | MSG_PEEK);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    // True when the server has closed the connection (end of stream or reset) in time; what
    // arrives before the end is read and dropped.
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (WaitReadableUntil(deadline)) {
            unsigned char chunk[4096];
            if (::recv(m_fd, chunk, sizeof chunk, 0) <= 0)
                return true;
        }
        return false;
    }

    bool WaitReadable(std::chrono::milliseconds timeout)
    {
        pollfd fds{m_fd, POLLIN, 0};
        return ::poll(&fds, 1, static_cast<int>(timeout.count())) == 1;
    }

    void ShutdownWrite() { ::shutdown(m_fd, SHUT_WR); }

    // Closes with a reset instead of an orderly close.
    void Reset()
    {
        linger lingerZero{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lingerZero, sizeof lingerZero);
        Close();
    }

    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_bConnected = false;
    }

private:
    // A wait whose time has run out does not look again: a peer that keeps sending would
    // otherwise hold a reader past its deadline.
    bool WaitReadableUntil(std::chrono::steady_clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return left.count() > 0 && WaitReadable(left);
    }

    int m_fd = -1;
    bool m_bConnected = false;
};

// Bytes waiting to be read on this process's TCP socket from 127.0.0.1:`nRemotePort` to
// local port `nLocalPort`; -1 when there is no such socket.
inline long ReceiveQueue(std::uint16_t nLocalPort, std::uint16_t nRemotePort)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char szWanted[64];
    std::snprintf(szWanted, sizeof szWanted, "0100007F:%04X 0100007F:%04X", nLocalPort, nRemotePort);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (local + " " + remote == szWanted)
            return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}
