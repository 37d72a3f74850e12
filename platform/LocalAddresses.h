// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <vector>

#include "platform/SocketAddress.h"

struct InterfaceAddress {
    std::string strInterface;  // "lo", "eth0" ...
    SocketAddress address;     // port 0
};

// The IPv4 and IPv6 addresses of this machine's interfaces that are up, loopback included,
// in the system's order; empty when they cannot be listed.
std::vector<InterfaceAddress> ListLocalAddresses();
