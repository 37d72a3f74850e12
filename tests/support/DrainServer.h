// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// A server that takes every connection, reads it to its end and closes it, noting the peers'
// addresses and the bytes read. `nBacklog` 0 leaves room for one waiting connection only.
// It listens on 127.0.0.1, or on ::1 for `family` AF_INET6.
class DrainServer {
public:
    explicit DrainServer(int nBacklog = 128, int family = AF_INET)
    {
        // Non-blocking, so that Accept returns -1 once no connection is waiting. With a blocking
        // socket the accept loop in Run would hang there, and neither the clients nor m_bStop
        // would be looked at again.
        m_fdListen = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Zeroed, so the port stays 0 and bind picks a free one; getsockname then reads it back
        // for Port().
        sockaddr_storage addr{};
        socklen_t nLen = sizeof(sockaddr_in);
        if (family == AF_INET6) {
            auto& addr6 = reinterpret_cast<sockaddr_in6&>(addr);
            addr6.sin6_family = AF_INET6;
            addr6.sin6_addr = in6addr_loopback;
            nLen = sizeof addr6;
        } else {
            auto& addr4 = reinterpret_cast<sockaddr_in&>(addr);
            addr4.sin_family = AF_INET;
            addr4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        ::bind(m_fdListen, reinterpret_cast<sockaddr*>(&addr), nLen);
        ::listen(m_fdListen, nBacklog);
        ::getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&addr), &nLen);
        m_port = ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);  // the same place in both
    }
    ~DrainServer()
    {
        // The thread polls and accepts on m_fdListen, so it has to be joined before that
        // descriptor is closed.
        Stop();
        ::close(m_fdListen);
    }

    std::uint16_t Port() const { return m_port; }
    // Connections made before this call wait in the backlog and are accepted once Run begins.
    // m_bStop stays set after Stop, so one object serves one run.
    void Start()
    {
        m_thread = std::thread([this] { Run(); });
    }
    // Run sees the flag after its current poll, which waits 20 ms at most. A second call, as from
    // the destructor, finds nothing to join.
    void Stop()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    std::uint64_t Bytes() const { return m_nBytes; }
    const std::vector<std::string>& Peers() const { return m_peers; }  // after Stop

private:
    void Run()
    {
        // Entry 0 is the listening socket; the clients follow from index 1.
        std::vector<pollfd> fds = {{m_fdListen, POLLIN, 0}};
        std::vector<unsigned char> buf(1 << 20);
        while (!m_bStop) {
            ::poll(fds.data(), fds.size(), 20);
            for (int fd; fds[0].revents != 0 && (fd = Accept()) >= 0;)
                fds.push_back({fd, POLLIN, 0});
            for (std::size_t i = 1; i < fds.size();) {
                // Accepted sockets are blocking, so recv is called only where poll reported
                // something; the others get -1 and are passed over.
                const ssize_t n = fds[i].revents != 0 ? ::recv(fds[i].fd, buf.data(), buf.size(), 0) : -1;
                if (n > 0)
                    m_nBytes += static_cast<std::uint64_t>(n);
                // 0 is the peer's orderly end, and -1 with an event is an error such as a reset.
                // Erasing moves the next client to index i, so i stays.
                if (n == 0 || (n < 0 && fds[i].revents != 0)) {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    ++i;
                }
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i)
            ::close(fds[i].fd);
    }

    int Accept()
    {
        sockaddr_storage peer{};
        socklen_t nLen = sizeof peer;
        const int fd = ::accept4(m_fdListen, reinterpret_cast<sockaddr*>(&peer), &nLen,
                                 SOCK_CLOEXEC);
        if (fd >= 0) {
            char sz[INET6_ADDRSTRLEN];
            const void* pAddr = peer.ss_family == AF_INET6
                                    ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(peer).sin6_addr)
                                    : &reinterpret_cast<sockaddr_in&>(peer).sin_addr;
            m_peers.push_back(::inet_ntop(peer.ss_family, pAddr, sz, sizeof sz));
        }
        return fd;
    }

    int m_fdListen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<std::uint64_t> m_nBytes{0};
    std::vector<std::string> m_peers;
    std::thread m_thread;
};
