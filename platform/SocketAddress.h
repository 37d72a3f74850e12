// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

// An IPv4 or IPv6 socket address, as the socket calls take and give it.
class SocketAddress {
public:
    SocketAddress();  // 0.0.0.0:0
    static SocketAddress FromIPv4(const sockaddr_in& addr);
    static SocketAddress FromIPv6(const sockaddr_in6& addr);
    // Takes `nLen` bytes of an AF_INET or AF_INET6 address; false for any other family.
    bool Assign(const sockaddr* pAddr, socklen_t nLen);

    int Family() const { return m_addr.ss_family; }
    bool IsIPv6() const { return Family() == AF_INET6; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&m_addr); }
    sockaddr* Get() { return reinterpret_cast<sockaddr*>(&m_addr); }
    socklen_t Length() const;
    static constexpr socklen_t Capacity() { return sizeof(sockaddr_storage); }

    std::uint16_t Port() const;
    void SetPort(std::uint16_t port);
    // An IPv4 address in host byte order; 0 for IPv6.
    std::uint32_t IPv4() const;
    // The 16 bytes of an IPv6 address in network order; zeros for IPv4.
    std::array<unsigned char, 16> IPv6() const;
    bool IsAny() const;
    // What a dual-stack socket accepts from an IPv4 peer (::ffff:a.b.c.d) as that IPv4
    // address; every other address as it is.
    SocketAddress Unmapped() const;

    std::string AddressText() const;  // "127.0.0.1", "::1"
    std::string Text() const;         // "127.0.0.1:502", "[::1]:502"

private:
    sockaddr_storage m_addr{};
};
