#pragma once

// Threads: any; pure code, no lock.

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

// One TCP segment on IPv4: addresses, ports and numbers in host byte order. The
// acknowledgement number is written as it stands, with or without the ACK flag.
struct TcpSegment {
    std::uint32_t nSrcAddress = 0;
    std::uint32_t nDstAddress = 0;
    std::uint16_t nSrcPort = 0;
    std::uint16_t nDstPort = 0;
    std::uint32_t nSeq = 0;
    std::uint32_t nAck = 0;
    std::uint8_t nFlags = 0;
    std::uint16_t nIpId = 0;
};

constexpr std::size_t kIpv4HeaderSize = 20;
constexpr std::size_t kTcpHeaderSize = 20;
constexpr std::size_t kMaxIpv4PacketSize = 65535;  // the IPv4 total length is 16 bits
constexpr std::size_t kMaxSegmentPayload = kMaxIpv4PacketSize - kIpv4HeaderSize - kTcpHeaderSize;

// Writes the IPv4 and TCP headers of `seg`, both checksums filled in, and then the payload to
// `pOut`, which has room for kMaxIpv4PacketSize bytes; returns the packet's size.
// `nPayload` is at most kMaxSegmentPayload.
std::size_t BuildTcpSegment(unsigned char* pOut, const TcpSegment& seg,
                            const unsigned char* pPayload, std::size_t nPayload);
