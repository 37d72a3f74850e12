// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>

#include "platform/Socket.h"
#include "platform/SocketAddress.h"

// Where a sender's connections go, and the local address they are bound to, if any; IPv4
// or IPv6, the source of the target's family.
struct SendTarget {
    SocketAddress addr;
    bool bSource = false;
    SocketAddress source;

    std::string Text() const;  // "address:port" of the target, "[address]:port" for IPv6
};

struct SendOptions;

// The target `--host` on `port`, from `--source` when given; false with `error` set when an
// address cannot be resolved. With a source, a host name is resolved to an address of the
// source's family.
bool ResolveTarget(const SendOptions& options, std::uint16_t port, SendTarget& target,
                   std::string& error);

struct ConnectResult {
    SOCKET sock = INVALID_SOCKET;
    const char* pszStep = "";  // the step that failed
    int nError = 0;
};

// A blocking connect to the target (from its source address when one is given), then the
// socket made non-blocking with small writes sent at once.
ConnectResult ConnectToTarget(const SendTarget& target);

// Takes in every byte the peer has sent, adding their count to `nBytes`; returns the receive
// that ended it: 0 when the peer has closed, -1 with errno set otherwise (IsWouldBlock: all
// taken).
int DrainSocket(SOCKET s, std::uint64_t& nBytes);
