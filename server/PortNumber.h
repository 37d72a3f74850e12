// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: any; pure code, no lock.

#include <cstdint>
#include <string_view>

// Reads a port field's text as a signed decimal number, 0 when it is not one. The port is
// the number's low 16 bits, so -1 means 65535 and 65536 means 0. The window reads its wide
// field text, the console its narrow argument, each without converting it first.
int ReadPortNumber(std::wstring_view text);
int ReadPortNumber(std::string_view text);

inline std::uint16_t PortFromNumber(int nPort)
{
    return static_cast<std::uint16_t>(nPort);
}
