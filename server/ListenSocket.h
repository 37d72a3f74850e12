// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: the front end's (the GUI thread or the console's main thread), before a run starts.
// Takes no lock.

#include <cstdint>
#include <cstdio>

#include <string>

#include "platform/Socket.h"
#include "platform/SocketAddress.h"

struct ListenResult {
    SOCKET sock = INVALID_SOCKET;
    const char* pszFailedStep = nullptr;  // "socket", "bind" or "listen" when it failed
    int nError = 0;                       // errno of the failed step
    bool bDualStack = false;              // an IPv6 socket that takes IPv4 peers too
};

// Opens a TCP socket listening on `address` (its port included) with a backlog of SOMAXCONN
// (the system caps it at net.core.somaxconn); on "::" it takes IPv4 peers too where the
// system allows. A failed step writes "<step> failed!\n" to `report` at once; a failed bind
// is also logged before its socket is closed. Nothing stays open after a failure.
ListenResult OpenListenSocket(const SocketAddress& address, std::FILE* report);
// The same on every local IPv4 address, where the server listens unless told otherwise.
ListenResult OpenListenSocket(std::uint16_t port, std::FILE* report);

// "0.0.0.0:502", "[::1]:5020"; for "::" also which peers it takes: "[::]:502 (IPv6 and IPv4)"
// or "[::]:502 (IPv6 only)".
std::string ListeningText(const SocketAddress& address, const ListenResult& result);
