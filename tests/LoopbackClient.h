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
#include <string>
#include <thread>
#include <vector>

// A test client on 127.0.0.1, with the few socket steps the server tests need.
class LoopbackClient {
public:
    LoopbackClient() = default;
    explicit LoopbackClient(std::uint16_t port) { Connect(port); }
    ~LoopbackClient() { Close(); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // Makes the socket; Connect does so itself when it has not been made yet.
    bool Open()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return m_fd >= 0;
    }

    bool Connect(std::uint16_t port)
    {
        if (m_fd < 0 && !Open())
            return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    bool Send(const std::vector<unsigned char>& bytes, int nFlags = 0)
    {
        return ::send(m_fd, bytes.data(), bytes.size(), nFlags | MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // One send per byte, with a pause between them so that they travel in separate segments.
    bool SendByteByByte(const std::vector<unsigned char>& bytes)
    {
        for (unsigned char byte : bytes) {
            if (::send(m_fd, &byte, 1, MSG_NOSIGNAL) != 1)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The client's own port, which the server sees as the sender's.
    std::uint16_t LocalPort() const
    {
        sockaddr_in addr{};
        socklen_t nLen = sizeof addr;
        if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0)
            return 0;
        return ntohs(addr.sin_port);
    }

    bool SendUrgent(unsigned char byte) { return ::send(m_fd, &byte, 1, MSG_OOB) == 1; }

    // Reads until `nBytes` have arrived, the peer closes, or `timeout` passes.
    std::vector<unsigned char> Read(std::size_t nBytes,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::vector<unsigned char> bytes;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (bytes.size() < nBytes && WaitReadable(deadline)) {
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

    // True when the server has closed the connection (end of stream or reset) in time.
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (WaitReadable(deadline)) {
            unsigned char chunk[4096];
            if (::recv(m_fd, chunk, sizeof chunk, 0) <= 0)
                return true;
        }
        return false;
    }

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
    }

private:
    bool WaitReadable(std::chrono::steady_clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fds{m_fd, POLLIN, 0};
        return ::poll(&fds, 1, static_cast<int>(left.count())) == 1;
    }

    int m_fd = -1;
};

// The bytes of one package: the 24-byte header (little-endian fields) and its data.
inline std::vector<unsigned char> MakePackage(std::uint16_t type, const std::string& tag,
                                              std::uint16_t total, std::uint16_t current,
                                              const std::vector<unsigned char>& data,
                                              int nAnnouncedLength = -1)
{
    const std::uint16_t dataLength = static_cast<std::uint16_t>(
        nAnnouncedLength >= 0 ? nAnnouncedLength : static_cast<int>(data.size()));
    std::vector<unsigned char> bytes(24, 0);
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        bytes[at] = static_cast<unsigned char>(v & 0xFF);
        bytes[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    put16(0, type);
    for (std::size_t i = 0; i < tag.size() && i < 16; ++i)
        bytes[2 + i] = static_cast<unsigned char>(tag[i]);
    put16(18, total);
    put16(20, current);
    put16(22, dataLength);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}
