// SPDX-License-Identifier: GPL-3.0-or-later
#include "sender/CaptureReader.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "sender/WiretapReader.h"

namespace {

using Frame = std::span<const unsigned char>;
using Link = WiretapReader::Link;

constexpr std::uint16_t kEtherIPv4 = 0x0800;
constexpr std::uint16_t kEtherIPv6 = 0x86DD;
constexpr std::uint8_t kProtoTcp = 6;

// Each read checks its bounds first: every byte of a frame is outside input.
bool Be16(Frame frame, std::size_t nOffset, std::uint16_t& value)
{
    // The first test keeps the subtraction from wrapping when the offset lies past the end.
    if (nOffset > frame.size() || frame.size() - nOffset < 2)
        return false;
    value = static_cast<std::uint16_t>(frame[nOffset] << 8 | frame[nOffset + 1]);
    return true;
}

bool Be32(Frame frame, std::size_t nOffset, std::uint32_t& value)
{
    // Both halves are read before value is touched, so a failed read leaves it as it was.
    std::uint16_t hi = 0, lo = 0;
    if (!Be16(frame, nOffset, hi) || !Be16(frame, nOffset + 2, lo))
        return false;
    value = std::uint32_t{hi} << 16 | lo;
    return true;
}

// What one frame comes to on its way down to TCP.
struct Decoded {
    // Next returns a Segment to its caller, counts a Skipped frame under its note, and passes over
    // NotTcp without a trace. NotTcp is the default, so a bare Decoded{} means a frame that is
    // malformed or of no interest.
    enum Outcome { Segment, NotTcp, Skipped } outcome = NotTcp;
    std::string strNote;  // why a frame was Skipped
};

// Peels one frame layer by layer: link header, IP, TCP. Each step checks its own header and hands
// the rest on as a subspan, without copying. The IP step leaves the addresses in members, where
// Tcp picks them up.
class FrameDecoder {
public:
    // Decodes `frame`, which came over `link`, into `segment`.
    Decoded Decode(Link link, Frame frame, std::int64_t nTimeUs, CapturedSegment& segment,
                   bool bPayload);

private:
    Decoded FromLink(Link link, Frame frame);
    Decoded Ethernet(Frame frame);
    Decoded ByVersion(Frame frame);
    Decoded ByEtherType(std::uint16_t etherType, Frame frame);
    Decoded IPv4(Frame frame);
    Decoded IPv6(Frame frame);
    Decoded Tcp(Frame frame);

    // Borrowed from the caller and set anew by each Decode; the layer methods must not run without
    // it.
    CapturedSegment* m_pSegment = nullptr;
    bool m_bPayload = true;
    std::string m_strSrcAddr, m_strDstAddr;
};

Decoded FrameDecoder::Decode(Link link, Frame frame, std::int64_t nTimeUs,
                             CapturedSegment& segment, bool bPayload)
{
    m_pSegment = &segment;
    m_bPayload = bPayload;
    segment.nTimeUs = nTimeUs;
    // The caller may pass the same segment again; without this, a call with bPayload false would
    // leave an earlier frame's bytes in it. The other fields are complete only when the outcome is
    // Segment.
    segment.payload.clear();
    return FromLink(link, frame);
}

Decoded FrameDecoder::FromLink(Link link, Frame frame)
{
    std::uint16_t protocol = 0;
    switch (link) {
    case Link::Ethernet: return Ethernet(frame);
    case Link::LinuxCooked:
        // The protocol is the last field of a 16-byte header, so reading it also proves that
        // subspan(16) is in bounds.
        return Be16(frame, 14, protocol) ? ByEtherType(protocol, frame.subspan(16)) : Decoded{};
    case Link::LinuxCooked2:
        // Here the protocol comes first, so the full 20 header bytes need a check of their own.
        return Be16(frame, 0, protocol) && frame.size() >= 20
                   ? ByEtherType(protocol, frame.subspan(20))
                   : Decoded{};
    // The family's byte order is the writer's; the IP version after it says the same.
    case Link::Loopback: return frame.size() >= 4 ? ByVersion(frame.subspan(4)) : Decoded{};
    case Link::RawIP: return ByVersion(frame);
    default: return {};
    }
}

Decoded FrameDecoder::Ethernet(Frame frame)
{
    // The type follows two 6-byte addresses. One VLAN tag moves it from 12 to 16, and the IP
    // packet then starts at 18.
    std::size_t nOffset = 12;
    std::uint16_t etherType = 0;
    while (Be16(frame, nOffset, etherType) &&
           (etherType == 0x8100 || etherType == 0x88A8 || etherType == 0x9100))
        nOffset += 4;  // a VLAN tag
    // The loop also ends when the frame runs out after a tag; etherType then still holds the tag's
    // value, and this test rejects the frame.
    if (frame.size() < nOffset + 2)
        return {};
    return ByEtherType(etherType, frame.subspan(nOffset + 2));
}

Decoded FrameDecoder::ByEtherType(std::uint16_t etherType, Frame frame)
{
    if (etherType == kEtherIPv4)
        return IPv4(frame);
    if (etherType == kEtherIPv6)
        return IPv6(frame);
    return {};
}

Decoded FrameDecoder::ByVersion(Frame frame)
{
    if (frame.empty())
        return {};
    // The upper four bits of the first byte are the IP version: 0x45 gives 4.
    switch (frame[0] >> 4) {
    case 4: return IPv4(frame);
    case 6: return IPv6(frame);
    default: return {};
    }
}

Decoded FrameDecoder::IPv4(Frame frame)
{
    std::uint16_t nTotal = 0, fragment = 0;
    if (frame.size() < 20 || frame[0] >> 4 != 4 || !Be16(frame, 2, nTotal) ||
        !Be16(frame, 6, fragment))
        return {};
    // The header length is counted in 4-byte words: 0x45 gives 5 * 4 = 20 bytes, and options make
    // it longer.
    const std::size_t nHeader = std::size_t{frame[0] & 0x0Fu} * 4;
    // A total below the header length must go here, or the subtraction for the TCP part would
    // wrap. Other protocols leave before the fragment and length tests, so they produce no notes.
    if (frame[9] != kProtoTcp || nHeader < 20 || nTotal < nHeader)
        return {};
    char szSrc[INET_ADDRSTRLEN], szDst[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, frame.data() + 12, szSrc, sizeof szSrc);
    ::inet_ntop(AF_INET, frame.data() + 16, szDst, sizeof szDst);
    m_strSrcAddr = szSrc;
    m_strDstAddr = szDst;
    // The mask leaves out the don't-fragment bit: 0x4000 passes, while 0x2000, a first fragment
    // with more to come, is skipped. Fragments are not reassembled.
    if ((fragment & 0x3FFF) != 0)  // more fragments, or an offset
        return {Decoded::Skipped, "IPv4 fragment from " + m_strSrcAddr + " skipped"};
    if (frame.size() < nTotal)
        return {Decoded::Skipped, "frame from " + m_strSrcAddr + " cut short by the capture"};
    // The total length leaves out the padding of short Ethernet frames.
    return Tcp(frame.subspan(nHeader, nTotal - nHeader));
}

Decoded FrameDecoder::IPv6(Frame frame)
{
    std::uint16_t nPayload = 0;
    if (frame.size() < 40 || frame[0] >> 4 != 6 || !Be16(frame, 4, nPayload))
        return {};
    char szSrc[INET6_ADDRSTRLEN], szDst[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, frame.data() + 8, szSrc, sizeof szSrc);
    ::inet_ntop(AF_INET6, frame.data() + 24, szDst, sizeof szDst);
    // The brackets keep the address apart from the port that Tcp appends, as in "[::1]:80".
    m_strSrcAddr = std::string("[") + szSrc + "]";
    m_strDstAddr = std::string("[") + szDst + "]";
    // Unlike IPv4's total, this length leaves out the fixed 40-byte header. The protocol is not
    // known yet, so a cut frame is noted whatever it carries.
    if (frame.size() < 40u + nPayload)
        return {Decoded::Skipped, "frame from " + m_strSrcAddr + " cut short by the capture"};
    Frame rest = frame.subspan(40, nPayload);
    std::uint8_t nextHeader = frame[6];
    // Hop-by-hop, routing and destination options share one shape: next header, length.
    while (nextHeader == 0 || nextHeader == 43 || nextHeader == 60) {
        if (rest.size() < 8)
            return {};
        // The length byte counts 8-byte units after the first: 0 means 8 bytes, 1 means 16. It is
        // at least 8, so each round shortens rest and the loop ends.
        const std::size_t nLength = (std::size_t{rest[1]} + 1) * 8;
        if (rest.size() < nLength)
            return {};
        nextHeader = rest[0];
        rest = rest.subspan(nLength);
    }
    if (nextHeader == 44)
        return {Decoded::Skipped, "IPv6 fragment from " + m_strSrcAddr + " skipped"};
    return nextHeader == kProtoTcp ? Tcp(rest) : Decoded{};
}

Decoded FrameDecoder::Tcp(Frame frame)
{
    CapturedSegment& s = *m_pSegment;
    if (frame.size() < 20 || !Be16(frame, 0, s.srcPort) || !Be16(frame, 2, s.dstPort) ||
        !Be32(frame, 4, s.seq))
        return {};
    // The upper four bits count 4-byte words: 0x80 gives 32 bytes, 12 of them options. Below 20
    // the header would be shorter than its fixed fields.
    const std::size_t nHeader = (std::size_t{frame[12]} >> 4) * 4;
    if (nHeader < 20 || frame.size() < nHeader)
        return {};
    const unsigned char flags = frame[13];
    s.bSyn = (flags & 0x02) != 0;
    s.bAck = (flags & 0x10) != 0;
    s.bEnd = (flags & 0x05) != 0;  // FIN or RST
    s.strSource = m_strSrcAddr + ":" + std::to_string(s.srcPort);
    s.strDest = m_strDstAddr + ":" + std::to_string(s.dstPort);
    // Set even when the bytes are not copied, so a caller that passes bPayload false still learns
    // the length.
    s.nPayload = frame.size() - nHeader;
    if (m_bPayload)
        s.payload.assign(frame.begin() + static_cast<std::ptrdiff_t>(nHeader), frame.end());
    return {Decoded::Segment, {}};
}

// One note per kind of skipped frame, however many frames it covers.
class SkipCounter {
public:
    void Add(const std::string& note)
    {
        // The note's text is the key. Notes that name a source address are therefore counted per
        // address, and each new one lengthens this linear search.
        auto it = std::find_if(m_counts.begin(), m_counts.end(),
                               [&note](const auto& entry) { return entry.first == note; });
        if (it == m_counts.end())
            m_counts.emplace_back(note, 1);
        else
            ++it->second;
    }

    void AppendTo(std::vector<std::string>& notes) const
    {
        for (const auto& [note, nFrames] : m_counts)
            notes.push_back(nFrames == 1 ? note
                                         : note + " (" + std::to_string(nFrames) + " frames)");
    }

private:
    std::vector<std::pair<std::string, std::uint64_t>> m_counts;  // in order of first sight
};

}  // namespace

// Lives across calls of Next: the open file, the counts and the reason for an early end, which
// Notes reports later.
struct CaptureReader::State {
    std::string strPath;
    WiretapReader file;
    bool bEnded = false;
    FrameDecoder decoder;
    SkipCounter skipped;
    std::string strEarlyEnd;
};

CaptureReader::CaptureReader() : m_pState(std::make_unique<State>()) {}

// Defaulted here, where State is a complete type, because destroying it needs the full definition.
CaptureReader::~CaptureReader() = default;

bool CaptureReader::Open(const std::string& strPath, std::string& error)
{
    State& st = *m_pState;
    st.strPath = strPath;
    std::string reason;
    if (!st.file.Open(strPath, reason)) {
        error = strPath + ": cannot be read as a capture (" + reason + ")";
        return false;
    }
    // A file of one link type that is none of ours is refused at once, not frame by frame.
    if (const std::optional<int> encapsulation = st.file.FileEncapsulation();
        encapsulation && WiretapReader::LinkOf(*encapsulation) == Link::Other) {
        error = strPath + ": " + WiretapReader::LinkText(*encapsulation) + " is not supported";
        return false;
    }
    // A file without one link type for all its frames passes too; Next then sorts out unsupported
    // frames one by one.
    return true;
}

// Reads on until a frame yields a TCP segment, so one call may consume many packets. False means
// the file has ended, early or not; Notes tells which.
bool CaptureReader::Next(CapturedSegment& segment, bool bPayload)
{
    State& st = *m_pState;
    WiretapReader::Packet packet;
    while (!st.bEnded) {
        const WiretapReader::Result result = st.file.Next(packet, st.strEarlyEnd);
        // Any result but a packet ends the reading for good: later calls return false without
        // asking the file again.
        st.bEnded = result != WiretapReader::Result::Packet;
        if (st.bEnded)
            break;
        if (packet.link == Link::Other) {
            st.skipped.Add("frames of " + WiretapReader::LinkText(packet.nEncapsulation) +
                           " skipped");
            continue;
        }
        const Decoded decoded =
            st.decoder.Decode(packet.link, packet.bytes, packet.nTimeUs, segment, bPayload);
        if (decoded.outcome == Decoded::Segment)
            return true;
        if (decoded.outcome == Decoded::Skipped)
            st.skipped.Add(decoded.strNote);
    }
    return false;
}

// Covers the frames read so far, so the counts are final only once Next has returned false.
std::vector<std::string> CaptureReader::Notes() const
{
    std::vector<std::string> notes;
    m_pState->skipped.AppendTo(notes);
    if (!m_pState->strEarlyEnd.empty())
        notes.push_back(m_pState->strPath + ": the capture ends early (" +
                        m_pState->strEarlyEnd + ")");
    return notes;
}
