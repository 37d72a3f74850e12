// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/PackageCondition.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "protocol/HexGroups.h"
#include "protocol/JsonFile.h"

namespace {

// "a.b.c.d" into a host-order address; false when it is none.
bool ParseAddress(std::string_view text, std::uint32_t& nAddress)
{
    nAddress = 0;
    for (int nPart = 0; nPart < 4; ++nPart) {
        std::size_t nDigits = 0;
        unsigned nValue = 0;
        // Reading up to four digits lets a part that is too long be refused below, while nValue
        // stays at 9999 or less and cannot overflow.
        while (nDigits < text.size() && nDigits < 4 && text[nDigits] >= '0' && text[nDigits] <= '9')
            nValue = nValue * 10 + static_cast<unsigned>(text[nDigits++] - '0');
        if (nDigits == 0 || nDigits > 3 || nValue > 255)
            return false;
        nAddress = nAddress << 8 | nValue;
        text.remove_prefix(nDigits);
        if (nPart < 3) {
            if (text.empty() || text[0] != '.')
                return false;
            text.remove_prefix(1);
        }
    }
    // Anything left after the fourth part, as in "1.2.3.4.5", makes the text no address.
    return text.empty();
}

// "[::1]:5000", "[::1]" and "::1" are IPv6 senders; "127.0.0.1" and "127.0.0.1:5000" IPv4 ones.
bool ParseIPv6Sender(const std::string& text, PackageCondition& when)
{
    std::string address = text;
    if (text.front() == '[') {
        const std::size_t nClose = text.find(']');
        if (nClose == std::string::npos)
            return false;
        // Something after the bracket can only be a port, so the whole text goes to
        // ParseSenderText, and a result that is not IPv6 is refused.
        if (nClose + 1 != text.size()) {
            when.bPort = ParseSenderText(text, when.sender) && when.sender.bIPv6;
            return when.bPort;
        }
        address = text.substr(1, nClose - 1);
    }
    when.sender.bIPv6 = true;
    // inet_pton returns 1 only when the whole text is a valid address, and writes its bytes
    // straight into the condition.
    return ::inet_pton(AF_INET6, address.c_str(), when.sender.ipv6.data()) == 1;
}

void ParseSender(const nlohmann::json& value, const std::string& where, PackageCondition& when)
{
    // A value that is not a string becomes an empty text, which ParseAddress refuses, so it ends
    // in the same message as a malformed address.
    const std::string text = value.is_string() ? value.get<std::string>() : std::string();
    const std::size_t nColon = text.find(':');
    bool bGood = false;
    // A second colon marks a bare IPv6 address, since an IPv4 sender has at most the one before
    // its port. With no colon at all, nColon + 1 wraps to 0 and the second search finds nothing
    // either.
    if (!text.empty() && (text.front() == '[' || text.find(':', nColon + 1) != std::string::npos)) {
        bGood = ParseIPv6Sender(text, when);
    } else {
        bGood = ParseAddress(std::string_view(text).substr(0, nColon), when.sender.nAddress);
        if (bGood && nColon != std::string::npos) {
            const std::string port = text.substr(nColon + 1);
            // The limit of five digits is tested before stoul, which therefore cannot overflow;
            // 99999 gets that far and is refused by the comparison with 0xFFFF.
            bGood = !port.empty() && port.size() <= 5 &&
                    std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                    std::stoul(port) <= 0xFFFF;
            when.bPort = bGood;
            when.sender.nPort = bGood ? static_cast<std::uint16_t>(std::stoul(port)) : 0;
        }
    }
    if (!bGood)
        FailAt(where, "sender must be an address such as \"127.0.0.1\", \"127.0.0.1:5000\", "
                      "\"::1\" or \"[::1]:5000\"");
    when.bSender = true;
}

}  // namespace

// The view points into pBytes and lasts only as long as those bytes do. A tag without a zero byte
// is all 16 bytes long.
std::string_view TagBefore0(const unsigned char* pBytes)
{
    const char* pTag = reinterpret_cast<const char*>(pBytes + kTagNameOffset);
    const void* pZero = std::memchr(pTag, 0, kTagNameSize);
    return {pTag, pZero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(pZero) - pTag)
                                   : kTagNameSize};
}

// A key that is left out leaves its test switched off, so an empty object on a fresh condition
// matches every package. An unknown key is refused, because ignoring a misspelt one would make the
// condition match more than its writer meant.
void PackageCondition::Parse(const nlohmann::json& when, const std::string& where)
{
    if (!when.is_object())
        FailAt(where, "when must be an object");
    for (const auto& [key, value] : when.items()) {
        const std::string at = where + "/" + key;
        if (key == "type") {
            bType = true;
            nType = JsonUint16(value, at);
        } else if (key == "tag") {
            if (!value.is_string())
                FailAt(at, "tag must be a text");
            bTag = true;
            tag = Latin1FromUtf8(value.get<std::string>(), at);
            // The length is tested after the conversion, when each character is one byte, so an
            // accented letter that takes two bytes in UTF-8 counts once.
            if (tag.size() > kTagNameSize)
                FailAt(at, "a tag has at most 16 bytes");
        } else if (key == "sender") {
            ParseSender(value, at, *this);
        } else if (key == "data_prefix") {
            dataPrefix = JsonHexBytes(value, at);
        } else {
            FailAt(at, "unknown condition \"" + key + "\"");
        }
    }
}

// Every condition that was given must hold; the first that fails ends the test. `p` must hold the
// full header and the kept data.
bool PackageCondition::Matches(const unsigned char* p, const PackageSender& from) const
{
    if (bType && (p[0] | p[1] << 8) != nType)
        return false;
    if (bTag && TagBefore0(p) != tag)
        return false;
    // The address family is compared first, so that only the address member in use for that family
    // is looked at; the port matters only when the condition names one.
    if (bSender && (from.bIPv6 != sender.bIPv6 ||
                    (sender.bIPv6 ? from.ipv6 != sender.ipv6 : from.nAddress != sender.nAddress) ||
                    (bPort && from.nPort != sender.nPort)))
        return false;
    if (!dataPrefix.empty()) {
        // The header may announce up to 65535 data bytes, but at most 1000 are kept. Comparing the
        // prefix length with the smaller number keeps memcmp within the package's own bytes; a
        // package shorter than the prefix does not match.
        const std::size_t nKept = std::min<std::size_t>(HeaderDataLength(p), kMaxDataInBuf);
        if (nKept < dataPrefix.size() ||
            std::memcmp(p + kHeaderSize, dataPrefix.data(), dataPrefix.size()) != 0)
            return false;
    }
    return true;
}

std::string PackageCondition::Describe() const
{
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (bType)
        add("type " + std::to_string(nType));
    if (bTag)
        add("tag \"" + tag + "\"");
    // The port is shown only when it is tested, so the text does not suggest a narrower match than
    // Matches makes.
    if (bSender)
        add("sender " + (bPort ? SenderText(sender) : SenderAddressText(sender)));
    if (!dataPrefix.empty())
        add("data starting " + SpacedHexText(dataPrefix));
    return text.empty() ? "every package" : text;
}
