// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

// A port on 127.0.0.1 that nothing listens on right now, found by binding port 0 and letting
// it go; 0 when none could be had.
std::uint16_t FindFreePort();

// Tries to connect to 127.0.0.1:`nPort` until it succeeds or `nTimeoutMs` passes; true once a
// connection was made (and closed again).
bool WaitForListener(std::uint16_t nPort, int nTimeoutMs);
