// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <string>

// Files a user hands the program to read whole (response rules, layouts) are small; anything
// past this is taken for a mistake.
inline constexpr std::size_t kSmallFileMaxBytes = std::size_t{4} << 20;  // 4 MiB

// Reads all of `path` into `text`. Refuses at once, without waiting for a FIFO's writer or
// reading a device without end, anything that is not a regular file, and a file of more than
// `nMaxBytes`. False with the reason in `error` ("not a regular file", "larger than 4 MiB",
// or the system's).
bool ReadSmallFile(const std::string& path, std::string& text, std::string& error,
                   std::size_t nMaxBytes = kSmallFileMaxBytes);
