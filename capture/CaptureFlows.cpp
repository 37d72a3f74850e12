// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/CaptureFlows.h"

#include <algorithm>

#include "capture/PcapFile.h"

namespace {

// Initial sequence numbers differ from connection to connection, as a real stack's do, so
// that a port used again later does not look like the old connection going on.
std::uint32_t InitialSeq(std::uint64_t nId, std::uint32_t nSalt)
{
    // The product is cut to 32 bits, and as the multiplier is odd, ids that differ in their low 32
    // bits get different numbers: with a salt of 0, id 0 gives 2654435761 and id 1 gives
    // 1013904226.
    return static_cast<std::uint32_t>((nId + 1) * 2654435761u) ^ nSalt;
}

}  // namespace

CaptureFlows::CaptureFlows(PcapFile& file)
    : m_file(file), m_pPacket(std::make_unique<unsigned char[]>(kMaxPacketSize))
{
}

void CaptureFlows::Write(const CaptureEvent& ev, const unsigned char* pData)
{
    m_nTimeUs = ev.nTimeUs;
    Flow& flow = FlowOf(ev.conn);
    switch (ev.kind) {
    case CaptureEvent::Kind::Opened:
        // FlowOf has already written the handshake.
        break;
    case CaptureEvent::Kind::Received:
        Data(flow, kClient, pData, ev.nBytes);
        break;
    case CaptureEvent::Kind::Sent:
        Data(flow, kServer, pData, ev.nBytes);
        break;
    case CaptureEvent::Kind::Closed:
        Close(flow, ev.how);
        // Comes last, because flow refers into the map and dangles after this.
        m_flows.erase(ev.conn.nId);
        break;
    }
}

CaptureFlows::Flow& CaptureFlows::FlowOf(const CaptureConnection& conn)
{
    const auto [it, bNew] = m_flows.try_emplace(conn.nId);
    if (bNew) {
        it->second.conn = conn;
        Handshake(it->second);
    }
    return it->second;
}

void CaptureFlows::Handshake(Flow& flow)
{
    flow.nNextSeq[kClient] = InitialSeq(flow.conn.nId, 0);
    flow.nNextSeq[kServer] = InitialSeq(flow.conn.nId, 0x5A5A5A5A);
    Segment(flow, kClient, kTcpSyn);
    // Segment has counted the client's SYN by now, so this acknowledges its initial number plus
    // one.
    Segment(flow, kServer, kTcpSyn | kTcpAck);
    Segment(flow, kClient, kTcpAck);
}

// Each data segment is acknowledged at once, so that the other side's window never fills.
void CaptureFlows::Data(Flow& flow, Side from, const unsigned char* pData, std::size_t nSize)
{
    const Side to = from == kClient ? kServer : kClient;
    for (std::size_t nDone = 0; nDone < nSize;) {
        const std::size_t nPiece = std::min(nSize - nDone, kMaxSegmentPayload);
        Segment(flow, from, kTcpPsh | kTcpAck, pData + nDone, nPiece);
        Segment(flow, to, kTcpAck);
        nDone += nPiece;
    }
}

void CaptureFlows::Close(Flow& flow, CaptureClose how)
{
    switch (how) {
    case CaptureClose::PeerClosed:
        Segment(flow, kClient, kTcpFin | kTcpAck);
        Segment(flow, kServer, kTcpAck);
        Segment(flow, kServer, kTcpFin | kTcpAck);
        Segment(flow, kClient, kTcpAck);
        break;
    case CaptureClose::PeerReset:
        Segment(flow, kClient, kTcpRst | kTcpAck);
        break;
    case CaptureClose::ServerClosed:
        Segment(flow, kServer, kTcpFin | kTcpAck);
        Segment(flow, kClient, kTcpAck);
        Segment(flow, kClient, kTcpFin | kTcpAck);
        Segment(flow, kServer, kTcpAck);
        break;
    }
}

// SYN and FIN take one sequence number each, as a byte of payload would.
void CaptureFlows::Segment(Flow& flow, Side from, std::uint8_t nFlags,
                           const unsigned char* pPayload, std::size_t nPayload)
{
    const Side to = from == kClient ? kServer : kClient;
    const bool bClient = from == kClient;
    TcpSegment seg;
    seg.nSrcAddress = bClient ? flow.conn.nClientAddress : flow.conn.nServerAddress;
    seg.nDstAddress = bClient ? flow.conn.nServerAddress : flow.conn.nClientAddress;
    seg.bIPv6 = flow.conn.bIPv6;
    seg.src6 = bClient ? flow.conn.client6 : flow.conn.server6;
    seg.dst6 = bClient ? flow.conn.server6 : flow.conn.client6;
    seg.nSrcPort = bClient ? flow.conn.nClientPort : flow.conn.nServerPort;
    seg.nDstPort = bClient ? flow.conn.nServerPort : flow.conn.nClientPort;
    seg.nSeq = flow.nNextSeq[from];
    seg.nAck = (nFlags & kTcpAck) != 0 ? flow.nNextSeq[to] : 0;
    seg.nFlags = nFlags;
    seg.nIpId = flow.nIpId[from]++;
    const std::size_t nSize = BuildTcpSegment(m_pPacket.get(), seg, pPayload, nPayload);
    m_file.Write(m_pPacket.get(), nSize, m_nTimeUs);
    flow.nNextSeq[from] += static_cast<std::uint32_t>(nPayload) +
                           ((nFlags & (kTcpSyn | kTcpFin)) != 0 ? 1 : 0);
}
