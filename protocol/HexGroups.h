// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

// The one table of hex digits: for each byte value its data-cell group "<XX>", upper case;
// the two digits alone are [1] and [2].
using ByteGroup = std::array<char, 4>;

inline constexpr std::array<ByteGroup, 256> kByteGroups = [] {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::array<ByteGroup, 256> groups{};
    for (std::size_t nByte = 0; nByte < groups.size(); ++nByte)
        groups[nByte] = {'<', kDigits[nByte >> 4], kDigits[nByte & 0x0F], '>'};
    return groups;
}();

// The value of one hex digit, either case; -1 for any other character.
constexpr int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "0A FF 01": the bytes as pairs of hex digits with a space between the pairs.
inline std::string SpacedHexText(const std::vector<unsigned char>& bytes)
{
    std::string text;
    for (const unsigned char byte : bytes) {
        if (!text.empty())
            text += ' ';
        text += kByteGroups[byte][1];
        text += kByteGroups[byte][2];
    }
    return text;
}
