// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One TCP segment of a capture file, as its sender sent it.
struct CapturedSegment {
    std::int64_t nTimeUs = 0;       // capture time stamp
    std::string strSource;          // "address:port", IPv6 addresses in brackets
    std::string strDest;
    std::uint16_t srcPort = 0;
    std::uint16_t dstPort = 0;
    std::uint32_t seq = 0;
    bool bSyn = false;
    bool bAck = false;
    bool bEnd = false;              // FIN or RST
    std::size_t nPayload = 0;       // the payload's size, also when its bytes are not read
    std::vector<unsigned char> payload;
};

// Reads the TCP segments over IPv4 or IPv6 of a capture file (pcap, pcapng, or another format
// that libwiretap reads) one at a time, in file order, so that only the current one is in
// memory.
class CaptureReader {
public:
    CaptureReader();
    ~CaptureReader();
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    // False, with `error` set, when the file cannot be read as a capture.
    bool Open(const std::string& strPath, std::string& error);
    // The next segment; false at the end of the file. Without `bPayload` only the payload's
    // size is filled in, for passes that need no bytes.
    bool Next(CapturedSegment& segment, bool bPayload = true);
    // What was skipped on the way (fragments, cut frames), and an early end of the file.
    std::vector<std::string> Notes() const;

private:
    struct State;
    std::unique_ptr<State> m_pState;
};
