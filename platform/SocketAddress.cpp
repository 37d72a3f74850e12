// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/SocketAddress.h"

#include <arpa/inet.h>

#include <cstring>

// Holds an IPv4 or IPv6 address and its port in one storage, whose family field decides how the
// other methods read the bytes. Address and port are stored in network byte order; Port() and
// IPv4() convert to host order and SetPort() converts back. Assign is the checked way in from
// system calls, and Get() with Length() the way out to them.
SocketAddress::SocketAddress()
{
    m_addr.ss_family = AF_INET;
}

SocketAddress SocketAddress::FromIPv4(const sockaddr_in& addr)
{
    SocketAddress result;
    std::memcpy(&result.m_addr, &addr, sizeof addr);
    // Set after the copy, so the family is right even if the caller left it unset in `addr`.
    result.m_addr.ss_family = AF_INET;
    return result;
}

SocketAddress SocketAddress::FromIPv6(const sockaddr_in6& addr)
{
    SocketAddress result;
    std::memcpy(&result.m_addr, &addr, sizeof addr);
    result.m_addr.ss_family = AF_INET6;
    return result;
}

bool SocketAddress::Assign(const sockaddr* pAddr, socklen_t nLen)
{
    // The length test keeps the copy from reading past a short address. When false is returned,
    // the object is unchanged.
    if (pAddr->sa_family == AF_INET && nLen >= sizeof(sockaddr_in)) {
        *this = FromIPv4(*reinterpret_cast<const sockaddr_in*>(pAddr));
        return true;
    }
    if (pAddr->sa_family == AF_INET6 && nLen >= sizeof(sockaddr_in6)) {
        *this = FromIPv6(*reinterpret_cast<const sockaddr_in6*>(pAddr));
        return true;
    }
    return false;
}

socklen_t SocketAddress::Length() const
{
    return IsIPv6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::uint16_t SocketAddress::Port() const
{
    if (IsIPv6())
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&m_addr)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&m_addr)->sin_port);
}

void SocketAddress::SetPort(std::uint16_t port)
{
    if (IsIPv6())
        reinterpret_cast<sockaddr_in6*>(&m_addr)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in*>(&m_addr)->sin_port = htons(port);
}

std::uint32_t SocketAddress::IPv4() const
{
    if (IsIPv6())
        return 0;
    return ntohl(reinterpret_cast<const sockaddr_in*>(&m_addr)->sin_addr.s_addr);
}

std::array<unsigned char, 16> SocketAddress::IPv6() const
{
    std::array<unsigned char, 16> bytes{};
    if (IsIPv6())
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&m_addr)->sin6_addr, 16);
    return bytes;
}

bool SocketAddress::IsAny() const
{
    if (IsIPv6()) {
        const auto bytes = IPv6();
        return bytes == std::array<unsigned char, 16>{};
    }
    return IPv4() == INADDR_ANY;
}

SocketAddress SocketAddress::Unmapped() const
{
    const auto* pAddr6 = reinterpret_cast<const sockaddr_in6*>(&m_addr);
    if (!IsIPv6() || !IN6_IS_ADDR_V4MAPPED(&pAddr6->sin6_addr))
        return *this;
    sockaddr_in addr4{};
    addr4.sin_family = AF_INET;
    // Both sides are in network order, so no conversion is needed.
    addr4.sin_port = pAddr6->sin6_port;
    std::memcpy(&addr4.sin_addr, pAddr6->sin6_addr.s6_addr + 12, 4);
    return FromIPv4(addr4);
}

std::string SocketAddress::AddressText() const
{
    // Sized for IPv6, the longer form. inet_ntop() writes no zone, so "fe80::1%eth0" reads back as
    // "fe80::1".
    char szAddr[INET6_ADDRSTRLEN] = {};
    if (IsIPv6())
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&m_addr)->sin6_addr, szAddr,
                    sizeof szAddr);
    else
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&m_addr)->sin_addr, szAddr,
                    sizeof szAddr);
    return szAddr;
}

std::string SocketAddress::Text() const
{
    const std::string strPort = std::to_string(Port());
    // The brackets keep the address's colons apart from the port's, in the form that
    // ParseListenAddress reads.
    if (IsIPv6())
        return "[" + AddressText() + "]:" + strPort;
    return AddressText() + ":" + strPort;
}
