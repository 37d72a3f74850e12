// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/TcpSegment.h"

#include <cstring>

namespace {

constexpr std::uint8_t kIpProtocolTcp = 6;
constexpr std::uint16_t kIpDontFragment = 0x4000;
constexpr std::uint8_t kIpTtl = 64;
constexpr std::uint16_t kTcpWindow = 65535;

void Put16(unsigned char* p, std::uint16_t n)
{
    p[0] = static_cast<unsigned char>(n >> 8);
    p[1] = static_cast<unsigned char>(n);
}

void Put32(unsigned char* p, std::uint32_t n)
{
    Put16(p, static_cast<std::uint16_t>(n >> 16));
    Put16(p + 2, static_cast<std::uint16_t>(n));
}

// The sum of big-endian 16-bit words that both checksums are made of; an odd last byte
// counts as the high byte of a word. 64 bits hold the sum of any packet without folding.
std::uint64_t SumWords(const unsigned char* p, std::size_t n, std::uint64_t nSum)
{
    for (; n >= 2; p += 2, n -= 2)
        nSum += static_cast<std::uint32_t>(p[0] << 8 | p[1]);
    if (n != 0)
        nSum += static_cast<std::uint32_t>(p[0] << 8);
    return nSum;
}

std::uint16_t FinishChecksum(std::uint64_t nSum)
{
    while (nSum >> 16 != 0)
        nSum = (nSum & 0xFFFF) + (nSum >> 16);
    return static_cast<std::uint16_t>(~nSum);
}

void PutIpv4Header(unsigned char* p, const TcpSegment& seg, std::size_t nTotal)
{
    p[0] = 0x45;  // version 4, five words of header
    p[1] = 0;
    Put16(p + 2, static_cast<std::uint16_t>(nTotal));
    Put16(p + 4, seg.nIpId);
    Put16(p + 6, kIpDontFragment);
    p[8] = kIpTtl;
    p[9] = kIpProtocolTcp;
    Put16(p + 10, 0);
    Put32(p + 12, seg.nSrcAddress);
    Put32(p + 16, seg.nDstAddress);
    Put16(p + 10, FinishChecksum(SumWords(p, kIpv4HeaderSize, 0)));
}

void PutIpv6Header(unsigned char* p, const TcpSegment& seg, std::size_t nPayloadLength)
{
    Put32(p, 0x60000000);  // version 6, no traffic class, no flow label
    Put16(p + 4, static_cast<std::uint16_t>(nPayloadLength));
    p[6] = kIpProtocolTcp;
    p[7] = kIpTtl;
    std::memcpy(p + 8, seg.src6.data(), 16);
    std::memcpy(p + 24, seg.dst6.data(), 16);
}

void PutTcpHeader(unsigned char* p, const TcpSegment& seg)
{
    Put16(p, seg.nSrcPort);
    Put16(p + 2, seg.nDstPort);
    Put32(p + 4, seg.nSeq);
    Put32(p + 8, seg.nAck);
    p[12] = (kTcpHeaderSize / 4) << 4;
    p[13] = seg.nFlags;
    Put16(p + 14, kTcpWindow);
    Put16(p + 16, 0);
    Put16(p + 18, 0);
}

// The TCP checksum covers a pseudo header of both addresses, the protocol and the length.
std::uint16_t TcpChecksum(const TcpSegment& seg, const unsigned char* pTcp, std::size_t nTcp)
{
    unsigned char pseudo[40] = {};
    std::size_t nPseudo = 0;
    if (seg.bIPv6) {
        std::memcpy(pseudo, seg.src6.data(), 16);
        std::memcpy(pseudo + 16, seg.dst6.data(), 16);
        Put32(pseudo + 32, static_cast<std::uint32_t>(nTcp));
        pseudo[39] = kIpProtocolTcp;
        nPseudo = 40;
    } else {
        Put32(pseudo, seg.nSrcAddress);
        Put32(pseudo + 4, seg.nDstAddress);
        pseudo[9] = kIpProtocolTcp;
        Put16(pseudo + 10, static_cast<std::uint16_t>(nTcp));
        nPseudo = 12;
    }
    return FinishChecksum(SumWords(pTcp, nTcp, SumWords(pseudo, nPseudo, 0)));
}

}  // namespace

std::size_t BuildTcpSegment(unsigned char* pOut, const TcpSegment& seg,
                            const unsigned char* pPayload, std::size_t nPayload)
{
    const std::size_t nTcp = kTcpHeaderSize + nPayload;
    const std::size_t nIpHeader = seg.bIPv6 ? kIpv6HeaderSize : kIpv4HeaderSize;
    unsigned char* pTcp = pOut + nIpHeader;
    if (seg.bIPv6)
        PutIpv6Header(pOut, seg, nTcp);
    else
        PutIpv4Header(pOut, seg, kIpv4HeaderSize + nTcp);
    PutTcpHeader(pTcp, seg);
    if (nPayload != 0)
        std::memcpy(pTcp + kTcpHeaderSize, pPayload, nPayload);
    Put16(pTcp + 16, TcpChecksum(seg, pTcp, nTcp));
    return nIpHeader + nTcp;
}
