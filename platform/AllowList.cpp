// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/AllowList.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/SocketAddress.h"

namespace {

std::uint32_t Mask4(int nPrefix)
{
    return nPrefix == 0 ? 0 : ~std::uint32_t{0} << (32 - nPrefix);
}

std::uint64_t Mask64(int nPrefix)
{
    if (nPrefix <= 0)
        return 0;
    return nPrefix >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - nPrefix);
}

std::uint64_t Load64(const unsigned char* p)
{
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i)
        n = n << 8 | p[i];
    return n;
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A prefix length of 0 to nMax in decimal digits; -1 when it is none.
int ReadPrefix(std::string_view text, int nMax)
{
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != text.npos)
        return -1;
    const int nValue = std::stoi(std::string(text));
    return nValue <= nMax ? nValue : -1;
}

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

bool AllowList::Parse(std::string_view text, AllowList& list, std::string& error)
{
    AllowList parsed;
    std::string_view rest = text;
    for (;;) {
        const std::size_t nComma = rest.find(',');
        const std::string_view item = Trimmed(rest.substr(0, nComma));
        std::string why;
        if (!ParseItem(item, parsed, why)) {
            error = "--allow '" + std::string(text) + "': " + why;
            return false;
        }
        parsed.m_text += (parsed.m_text.empty() ? "" : ",") + std::string(item);
        if (nComma == rest.npos)
            break;
        rest.remove_prefix(nComma + 1);
    }
    list = std::move(parsed);
    return true;
}

bool AllowList::ParseItem(std::string_view item, AllowList& list, std::string& why)
{
    if (item.empty()) {
        why = "an empty item";
        return false;
    }
    const std::size_t nSlash = item.find('/');
    const std::string strAddress(item.substr(0, nSlash));
    const bool bPrefix = nSlash != item.npos;
    const std::string_view prefix = bPrefix ? item.substr(nSlash + 1) : std::string_view();
    const std::string strItem = "'" + std::string(item) + "'";

    in_addr addr4{};
    in6_addr addr6{};
    if (::inet_pton(AF_INET, strAddress.c_str(), &addr4) == 1) {
        const int nPrefix = bPrefix ? ReadPrefix(prefix, 32) : 32;
        if (nPrefix < 0) {
            why = strItem + " has a prefix length that is not 0 to 32";
            return false;
        }
        list.m_v4.push_back({ntohl(addr4.s_addr) & Mask4(nPrefix), Mask4(nPrefix)});
        return true;
    }
    if (::inet_pton(AF_INET6, strAddress.c_str(), &addr6) != 1) {
        why = strItem + " is not an IPv4 or IPv6 address or block";
        return false;
    }
    const int nPrefix = bPrefix ? ReadPrefix(prefix, 128) : 128;
    if (nPrefix < 0) {
        why = strItem + " has a prefix length that is not 0 to 128";
        return false;
    }
    // ::ffff:10.0.0.0/104 is the IPv4 block 10.0.0.0/8, as peers are matched unmapped.
    if (nPrefix >= 96 && std::memcmp(addr6.s6_addr, kMappedPrefix, 12) == 0) {
        const std::uint32_t nAddress = static_cast<std::uint32_t>(Load64(addr6.s6_addr + 8));
        list.m_v4.push_back({nAddress & Mask4(nPrefix - 96), Mask4(nPrefix - 96)});
        return true;
    }
    Block6 block{};
    block.nMask[0] = Mask64(nPrefix);
    block.nMask[1] = Mask64(nPrefix - 64);
    block.nNet[0] = Load64(addr6.s6_addr) & block.nMask[0];
    block.nNet[1] = Load64(addr6.s6_addr + 8) & block.nMask[1];
    list.m_v6.push_back(block);
    return true;
}

bool AllowList::Allows(const SocketAddress& peer) const
{
    if (Empty())
        return true;
    const SocketAddress address = peer.Unmapped();
    if (!address.IsIPv6()) {
        const std::uint32_t nAddress = address.IPv4();
        for (const Block4& block : m_v4) {
            if ((nAddress & block.nMask) == block.nNet)
                return true;
        }
        return false;
    }
    const auto bytes = address.IPv6();
    const std::uint64_t nHigh = Load64(bytes.data());
    const std::uint64_t nLow = Load64(bytes.data() + 8);
    for (const Block6& block : m_v6) {
        if ((nHigh & block.nMask[0]) == block.nNet[0] && (nLow & block.nMask[1]) == block.nNet[1])
            return true;
    }
    return false;
}
