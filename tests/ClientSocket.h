#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

// A test client on loopback, written straight against POSIX so that it shares no code with
// the server it exercises. Every call is bounded in time; none raises SIGPIPE.
class ClientSocket {
public:
    using Bytes = std::vector<unsigned char>;

    explicit ClientSocket(std::uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            Close();
    }
    ~ClientSocket() { Close(); }
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    bool Connected() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

    bool Send(const Bytes& bytes, int nFlags = 0) { return Send(bytes.data(), bytes.size(), nFlags); }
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

    // Reads exactly `n` bytes; fewer when the peer closes or `nTimeoutMs` passes first.
    Bytes Read(std::size_t n, int nTimeoutMs = 10000)
    {
        Bytes bytes(n);
        std::size_t nGot = 0;
        while (nGot < n && WaitReadable(nTimeoutMs)) {
            const ssize_t nRead = ::recv(m_fd, bytes.data() + nGot, n - nGot, 0);
            if (nRead <= 0)
                break;
            nGot += static_cast<std::size_t>(nRead);
        }
        bytes.resize(nGot);
        return bytes;
    }

    // True when the server closed the connection within `nTimeoutMs`, with nothing unread.
    bool ReadsEnd(int nTimeoutMs = 10000)
    {
        unsigned char byte;
        return WaitReadable(nTimeoutMs) && ::recv(m_fd, &byte, 1, 0) <= 0;
    }

    bool WaitReadable(int nTimeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, nTimeoutMs) > 0;
    }

    void ShutdownWrite() { ::shutdown(m_fd, SHUT_WR); }

    // Closes with a reset instead of an orderly end.
    void Reset()
    {
        linger l{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }

    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};
