#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "Socket.h"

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

// Reads a port field's text as a signed decimal number, 0 when it is not one. The port is
// the number's low 16 bits, so -1 means 65535 and 65536 means 0.
int ReadPortNumber(std::wstring_view text);
inline std::uint16_t PortFromNumber(int nPort)
{
    return static_cast<std::uint16_t>(nPort);
}
