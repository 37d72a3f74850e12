#pragma once

// Threads: the front end's (the GUI thread or the console's main thread), before a run starts.
// Takes no lock.

#include <cstdint>
#include <cstdio>

#include "platform/Socket.h"

// Where the server listens: every local IPv4 address, as both front ends show it.
inline constexpr const char* kListenAddressText = "0.0.0.0";

struct ListenResult {
    SOCKET sock = INVALID_SOCKET;
    const char* pszFailedStep = nullptr;  // "socket", "bind" or "listen" when it failed
    int nError = 0;                       // errno of the failed step
};

// Opens a TCP socket listening on every local IPv4 address with a backlog of SOMAXCONN (the
// system caps it at net.core.somaxconn). A failed step writes "<step> failed!\n" to `report`
// at once; a failed bind is also logged before its socket is closed. Nothing stays open
// after a failure.
ListenResult OpenListenSocket(std::uint16_t port, std::FILE* report);
