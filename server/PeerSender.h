// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: any; pure code, no lock.

#include "platform/SocketAddress.h"
#include "protocol/PackageRecord.h"

// The sender of a connection from the peer's socket address (unmapped already).
inline PackageSender SenderOf(const SocketAddress& peer)
{
    PackageSender sender;
    sender.nPort = peer.Port();
    if (peer.IsIPv6()) {
        sender.bIPv6 = true;
        sender.ipv6 = peer.IPv6();
    } else {
        sender.nAddress = peer.IPv4();
    }
    return sender;
}
