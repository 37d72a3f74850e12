// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Whether this machine can bind a socket to ::1; IPv6 tests skip themselves where not.
inline bool HasIPv6Loopback()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A system without IPv6 support already fails here, with no descriptor to close.
    if (fd < 0)
        return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // The port is 0, so a busy port cannot be the reason for a failure.
    const bool bBound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bBound;
}

// A macro because GTEST_SKIP returns from the function it stands in; a helper function would only
// leave itself.
#define SKIP_WITHOUT_IPV6_LOOPBACK()                                                     \
    do {                                                                                 \
        if (!HasIPv6Loopback())                                                          \
            GTEST_SKIP() << "this machine has no IPv6 loopback address ::1 to bind to";  \
    } while (0)
