// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class SocketAddress;

// The peers that `--allow` lets in: IPv4 and IPv6 addresses and CIDR blocks. An IPv4 peer
// that a dual-stack socket shows as ::ffff:a.b.c.d is matched as the IPv4 address it is.
// Matching walks two small arrays of masks and allocates nothing, so it is cheap enough for
// every accept of a flood.
class AllowList {
public:
    // Reads a comma-separated list such as "127.0.0.0/8,10.1.2.0/24,fd00::/8,::1". A block's
    // host bits are ignored (10.1.2.3/24 is 10.1.2.0/24). On failure returns false, leaves
    // `list` as it was and sets `error` to one line that names the text and the bad item.
    static bool Parse(std::string_view text, AllowList& list, std::string& error);

    // True when nothing was given: every peer is let in.
    bool Empty() const { return m_v4.empty() && m_v6.empty(); }
    bool Allows(const SocketAddress& peer) const;
    // The blocks as read, comma-separated: "127.0.0.0/8,fd00::/8".
    const std::string& Text() const { return m_text; }

private:
    struct Block4 {
        std::uint32_t nNet;
        std::uint32_t nMask;
    };
    struct Block6 {
        std::uint64_t nNet[2];
        std::uint64_t nMask[2];
    };
    static bool ParseItem(std::string_view item, AllowList& list, std::string& why);

    std::vector<Block4> m_v4;
    std::vector<Block6> m_v6;
    std::string m_text;
};
