// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ListenAddress.h"

#include "platform/Socket.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>


namespace {

// An IPv6 address as getaddrinfo() reads it, with a zone ("fe80::1%eth0") when given.
int ReadIPv6Literal(const std::string& host, SocketAddress& address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST rules out any name lookup, so text that is not an address fails at once
    // instead of waiting for a resolver.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* pList = nullptr;
    const int nResult = ::getaddrinfo(host.c_str(), nullptr, &hints, &pList);
    if (nResult != 0)
        return nResult;
    bool bFound = false;
    for (const addrinfo* p = pList; p != nullptr && !bFound; p = p->ai_next)
        bFound = address.Assign(p->ai_addr, p->ai_addrlen);
    ::freeaddrinfo(pList);
    // A list without a usable entry also becomes a non-zero code, so a caller has to test only
    // against 0.
    return bFound ? 0 : EAI_FAMILY;
}

// inet_pton() takes four decimal parts and nothing shorter: "127.1" fails here, and ReadHost then
// refuses it through LooksNumeric. `address` is written only on success.
bool IsIPv4Literal(const std::string& host, SocketAddress& address)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        return false;
    address = SocketAddress::FromIPv4(addr);
    return true;
}

// Digits and dots only: meant as an IPv4 address (or a port given alone), never a name, so
// "5020" and "10.0.0.256" are errors and not looked up as the resolver's odd number forms.
bool LooksNumeric(std::string_view host)
{
    return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The host part: an address, or a name resolved once. `bBracketed`: it stood in [ ].
bool ReadHost(const std::string& host, bool bBracketed, ListenAddress& result, std::string& why)
{
    // Reached by an empty text, by ":5020" and by "[]".
    if (host.empty()) {
        why = "no address";
        return false;
    }
    if (!bBracketed && IsIPv4Literal(host, result.address))
        return true;
    if (host.find(':') != std::string::npos || bBracketed) {
        if (ReadIPv6Literal(host, result.address) == 0)
            return true;
        why = "not an IPv6 address";
        return false;
    }
    if (LooksNumeric(host)) {
        why = "not an IPv4 address";
        return false;
    }
    // The port is 0 here because ParseListenAddress sets the real one after the host has been
    // read.
    if (std::string reason; !ResolveHost(host.c_str(), 0, AF_UNSPEC, &result.address, reason)) {
        why = "not an address, and the name does not resolve: " + reason;
        return false;
    }
    // Only a resolved name gets this far; the literals returned earlier and leave strName empty.
    result.strName = host;
    return true;
}

}  // namespace

std::string ListenAddress::Text(std::uint16_t port) const
{
    // The port goes into a copy, so the stored address keeps its own.
    SocketAddress withPort = address;
    withPort.SetPort(port);
    return withPort.Text();
}

bool ParseStrictPort(std::string_view text, std::uint16_t& port)
{
    // Five digits bound the value at 99999, so stoul cannot overflow or throw. The digit test also
    // refuses signs and spaces, which stoul would accept. "00502" passes as 502, while "65536"
    // falls to the range check below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos)
        return false;
    const unsigned long nValue = std::stoul(std::string(text));
    if (nValue > 65535)
        return false;
    port = static_cast<std::uint16_t>(nValue);
    return true;
}

// Splits the text into host and port, lets ReadHost fill in the address, then checks the port.
// `result` is reset first and filled on the way, so after a failure it may be partly set. When
// host and port are both bad, the error is about the host.
bool ParseListenAddress(std::string_view text, ListenAddress& result, std::string& error)
{
    result = ListenAddress{};
    const std::string strQuoted = "--listen '" + std::string(text) + "': ";
    std::string_view host = text;
    std::string_view port;
    bool bBracketed = false;
    if (!text.empty() && text.front() == '[') {
        const std::size_t nClose = text.find(']');
        if (nClose == text.npos) {
            error = strQuoted + "the ']' after the IPv6 address is missing";
            return false;
        }
        // For "[::1]:5020" nClose is 4: the host is the 3 characters "::1", the rest is ":5020"
        // and the port "5020".
        host = text.substr(1, nClose - 1);
        std::string_view rest = text.substr(nClose + 1);
        if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) {
            error = strQuoted + "after ']' only ':' and a port may follow";
            return false;
        }
        port = rest.empty() ? rest : rest.substr(1);
        bBracketed = true;
        result.bPortGiven = !rest.empty();
    } else if (const std::size_t nColon = text.find(':');
               nColon != text.npos && text.find(':', nColon + 1) == text.npos) {
        // Exactly one colon parts host from port. With two or more and no brackets the whole text
        // is the host, so "::1:5020" is one IPv6 address without a port. "localhost:" counts as
        // having a port, and the empty port is refused below.
        host = text.substr(0, nColon);
        port = text.substr(nColon + 1);
        result.bPortGiven = true;
    }
    std::string why;
    if (!ReadHost(std::string(host), bBracketed, result, why)) {
        error = strQuoted + why;
        return false;
    }
    std::uint16_t nPort = 0;
    if (result.bPortGiven && !ParseStrictPort(port, nPort)) {
        error = strQuoted + "the port must be a number from 0 to 65535";
        return false;
    }
    // This has to follow ReadHost, which replaces the whole address, port included.
    result.address.SetPort(nPort);
    return true;
}

bool CheckListenAddress(std::string_view text, const ListenAddress& listen, std::string& error)
{
    const int nError = CheckLocalAddress(listen.address);
    if (nError == 0)
        return true;
    const std::string strQuoted = "--listen '" + std::string(text) + "': ";
    // Other errors, such as EAFNOSUPPORT where the system has no IPv6, say nothing about the
    // interfaces and get the general wording.
    if (nError == EADDRNOTAVAIL)
        error = strQuoted + "no interface of this machine has the address " +
                listen.address.AddressText() + " (" + std::strerror(nError) + ")";
    else
        error = strQuoted + "cannot listen on " + listen.address.AddressText() + ": " +
                std::strerror(nError);
    return false;
}
