// SPDX-License-Identifier: GPL-3.0-or-later
#include "sender/PackageData.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "protocol/HexGroups.h"

namespace {

bool IsSeparator(char c)
{
    return c == ' ' || c == '\t' || c == ':' || c == '-';
}

bool CheckLength(std::size_t nSize, std::string& error)
{
    if (nSize <= kMaxDataLength)
        return true;
    error = std::to_string(nSize) + " data bytes; a package holds at most 65535";
    return false;
}

bool ReadAll(std::istream& in, const std::string& strName, std::vector<unsigned char>& data,
             std::string& error)
{
    // The stream buffer is read directly, so whitespace bytes are kept. The input is read to its
    // end before its length is checked.
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "--file: cannot read " + strName;
        return false;
    }
    return CheckLength(data.size(), error);
}

}  // namespace

bool ParseNumber(std::string_view text, std::uint64_t max, std::uint64_t& value)
{
    int nBase = 10;
    // A bare "0x" isn't taken as a prefix; it is parsed as decimal, stops at the "x" and is
    // refused. "0x1F" gives 31.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        nBase = 16;
    }
    const char* pEnd = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), pEnd, value, nBase);
    // The whole text must be consumed, so "12a" fails. value may have been written even when the
    // result is false, for instance when it exceeds max.
    return !text.empty() && ec == std::errc() && p == pEnd && value <= max;
}

bool ParseHexData(std::string_view text, std::vector<unsigned char>& data, std::string& error)
{
    data.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        if (IsSeparator(text[i])) {
            ++i;
            continue;
        }
        const int nHigh = HexDigitValue(text[i]);
        // A missing partner counts as a bad digit, so an odd digit at the end is an error.
        // Separators may stand between pairs but not inside one: "0A-FF" passes, "0 A" doesn't.
        const int nLow = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
        if (nHigh < 0 || nLow < 0) {
            error = "--hex: expected a pair of hexadecimal digits at \"" +
                    std::string(text.substr(i)) + "\"";
            return false;
        }
        data.push_back(static_cast<unsigned char>(nHigh * 16 + nLow));
        i += 2;
    }
    return CheckLength(data.size(), error);
}

bool ReadFileData(const std::string& strPath, std::vector<unsigned char>& data,
                  std::string& error)
{
    if (strPath == "-")
        return ReadAll(std::cin, "standard input", data, error);
    std::ifstream file(strPath, std::ios::binary);
    if (!file) {
        error = "--file: cannot open " + strPath + ": " + std::strerror(errno);
        return false;
    }
    return ReadAll(file, strPath, data, error);
}

bool PatternData(std::uint64_t nSize, std::string_view pattern, std::vector<unsigned char>& data,
                 std::string& error)
{
    // Checked before resize, so an oversized request fails without allocating memory.
    if (!CheckLength(nSize, error))
        return false;
    data.resize(nSize);
    if (pattern == "counter") {
        // The cast keeps the low eight bits, so byte 255 is FF and byte 256 starts again at 00.
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i);
        return true;
    }
    std::uint64_t byte = 0;
    if (!ParseNumber(pattern, 255, byte)) {
        error = "--pattern: expected a byte value 0 to 255 or \"counter\", got \"" +
                std::string(pattern) + "\"";
        return false;
    }
    data.assign(nSize, static_cast<unsigned char>(byte));
    return true;
}
