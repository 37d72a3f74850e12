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
class DrainServer {
public:
    explicit DrainServer(int nBacklog = 128)
    {
        m_fdListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLen = sizeof addr;
        ::bind(m_fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_fdListen, nBacklog);
        ::getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&addr), &nLen);
        m_port = ntohs(addr.sin_port);
    }
    ~DrainServer()
    {
        Stop();
        ::close(m_fdListen);
    }

    std::uint16_t Port() const { return m_port; }
    void Start()
    {
        m_thread = std::thread([this] { Run(); });
    }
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
        std::vector<pollfd> fds = {{m_fdListen, POLLIN, 0}};
        std::vector<unsigned char> buf(1 << 20);
        while (!m_bStop) {
            ::poll(fds.data(), fds.size(), 20);
            for (int fd; fds[0].revents != 0 && (fd = Accept()) >= 0;)
                fds.push_back({fd, POLLIN, 0});
            for (std::size_t i = 1; i < fds.size();) {
                const ssize_t n = fds[i].revents != 0 ? ::recv(fds[i].fd, buf.data(), buf.size(), 0) : -1;
                if (n > 0)
                    m_nBytes += static_cast<std::uint64_t>(n);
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
        sockaddr_in peer{};
        socklen_t nLen = sizeof peer;
        const int fd = ::accept4(m_fdListen, reinterpret_cast<sockaddr*>(&peer), &nLen,
                                 SOCK_CLOEXEC);
        if (fd >= 0) {
            char sz[INET_ADDRSTRLEN];
            m_peers.push_back(::inet_ntop(AF_INET, &peer.sin_addr, sz, sizeof sz));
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
