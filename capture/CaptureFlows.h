// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: the recorder's writer thread only; no lock.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "capture/CaptureQueue.h"
#include "capture/TcpSegment.h"

class PcapFile;

// Turns the worker's sink calls into the TCP segments of each connection, written to a
// capture file: a handshake when a connection is first seen (at its accept, or in the first
// call after the recording began), every byte as it came, an acknowledgement for each data
// segment, and the close as it happened. Sequence numbers continue from call to call.
class CaptureFlows {
public:
    explicit CaptureFlows(PcapFile& file);

    void Write(const CaptureEvent& ev, const unsigned char* pData);

private:
    enum Side { kClient = 0, kServer = 1 };
    struct Flow {
        CaptureConnection conn;
        std::uint32_t nNextSeq[2] = {};
        std::uint16_t nIpId[2] = {};
    };

    Flow& FlowOf(const CaptureConnection& conn);
    void Handshake(Flow& flow);
    void Data(Flow& flow, Side from, const unsigned char* pData, std::size_t nSize);
    void Close(Flow& flow, CaptureClose how);
    void Segment(Flow& flow, Side from, std::uint8_t nFlags,
                 const unsigned char* pPayload = nullptr, std::size_t nPayload = 0);

    PcapFile& m_file;
    std::unordered_map<std::uint64_t, Flow> m_flows;
    std::int64_t m_nTimeUs = 0;  // of the call being written; every segment of it shares it
    std::unique_ptr<unsigned char[]> m_pPacket;
};
