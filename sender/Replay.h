// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

struct SendOptions;

// Plays the client side of every connection in the capture `options.strReplayFile` again
// towards the target, printing a line per connection and the total line. Returns the exit
// code; on failure `error` says why.
int RunReplay(const SendOptions& options, std::string& error);
