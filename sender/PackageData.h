// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The data bytes of the packages to send, from one of three sources. Each returns false and
// sets `error` when the source is unusable; a package holds at most kMaxDataLength bytes.
inline constexpr std::size_t kMaxDataLength = 65535;

// Pairs of hexadecimal digits; spaces, ':' and '-' between pairs are skipped.
bool ParseHexData(std::string_view text, std::vector<unsigned char>& data, std::string& error);
// "-" reads standard input to its end.
bool ReadFileData(const std::string& strPath, std::vector<unsigned char>& data,
                  std::string& error);
// `pattern`: a byte value (decimal or 0x..) repeated, or "counter" for 00 01 02 ... FF 00 ...
bool PatternData(std::uint64_t nSize, std::string_view pattern, std::vector<unsigned char>& data,
                 std::string& error);

// A whole number in decimal or with a 0x prefix, at most `max`.
bool ParseNumber(std::string_view text, std::uint64_t max, std::uint64_t& value);
