// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: any; pure code, no lock.

#include <array>
#include <cstddef>
#include <cstdint>

// The TCP flags that a capture writes.
enum TcpFlag : std::uint8_t {
    kTcpFin = 0x01,
    kTcpSyn = 0x02,
    kTcpRst = 0x04,
    kTcpPsh = 0x08,
    kTcpAck = 0x10,
};

// One TCP segment on IPv4, or on IPv6 when bIPv6: IPv4 addresses, ports and numbers in host
// byte order, IPv6 addresses as their 16 bytes. The acknowledgement number is written as it
// stands, with or without the ACK flag.
struct TcpSegment {
    std::uint32_t nSrcAddress = 0;
    std::uint32_t nDstAddress = 0;
    bool bIPv6 = false;
    std::array<unsigned char, 16> src6{};
    std::array<unsigned char, 16> dst6{};
    std::uint16_t nSrcPort = 0;
    std::uint16_t nDstPort = 0;
    std::uint32_t nSeq = 0;
    std::uint32_t nAck = 0;
    std::uint8_t nFlags = 0;
    std::uint16_t nIpId = 0;
};

constexpr std::size_t kIpv4HeaderSize = 20;
constexpr std::size_t kIpv6HeaderSize = 40;
constexpr std::size_t kTcpHeaderSize = 20;
constexpr std::size_t kMaxIpv4PacketSize = 65535;  // the IPv4 total length is 16 bits
// One limit for both families: the IPv4 one, which is the smaller.
constexpr std::size_t kMaxSegmentPayload = kMaxIpv4PacketSize - kIpv4HeaderSize - kTcpHeaderSize;
constexpr std::size_t kMaxPacketSize = kIpv6HeaderSize + kTcpHeaderSize + kMaxSegmentPayload;

// Writes the IP and TCP headers of `seg`, the checksums filled in, and then the payload to
// `pOut`, which has room for kMaxPacketSize bytes; returns the packet's size.
// `nPayload` is at most kMaxSegmentPayload.
std::size_t BuildTcpSegment(unsigned char* pOut, const TcpSegment& seg,
                            const unsigned char* pPayload, std::size_t nPayload);
