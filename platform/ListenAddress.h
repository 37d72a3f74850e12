// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <string_view>

#include "platform/SocketAddress.h"

// Where the server is to listen, as `--listen` gives it.
struct ListenAddress {
    SocketAddress address;  // its port is 0 unless bPortGiven
    bool bPortGiven = false;
    std::string strName;    // the name the address was resolved from; empty for an address

    // "0.0.0.0:502" for a port of 502, "[::1]:5020" ...
    std::string Text(std::uint16_t port) const;
};

// Reads a `--listen` text: an IPv4 or IPv6 address ("127.0.0.2", "::1", "::", "fe80::1%lo"),
// either one with a port ("127.0.0.2:5020", "[::1]:5020"), or a host name with or without a
// port ("localhost", "localhost:5020"), resolved here once to its first address. On failure
// returns false and sets `error` to one line that names the text.
bool ParseListenAddress(std::string_view text, ListenAddress& result, std::string& error);

// Reads a port of 0 to 65535 written in decimal digits; false for anything else.
bool ParseStrictPort(std::string_view text, std::uint16_t& port);

// Whether the server can listen on `listen`'s address, tried on a port of the system's choice
// before the server binds anything: false with `error` set to one line naming `text` when no
// interface has the address (or its family is not there).
bool CheckListenAddress(std::string_view text, const ListenAddress& listen, std::string& error);
