#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One TCP segment of a capture file, as its client sent it.
struct TcpSegment {
    std::int64_t nTimeUs = 0;       // capture time stamp
    std::string strSource;          // "address:port", IPv6 addresses in brackets
    std::string strDest;
    std::uint16_t srcPort = 0;
    std::uint16_t dstPort = 0;
    std::uint32_t seq = 0;
    bool bSyn = false;
    bool bAck = false;
    bool bEnd = false;              // FIN or RST
    std::vector<unsigned char> payload;
};

// Reads every TCP segment over IPv4 or IPv6 from a pcap or pcapng file. Returns false and sets
// `error` when the file cannot be read as a capture; what was skipped on the way (fragments,
// cut frames) is described in `notes`.
bool ReadCaptureSegments(const std::string& strPath, std::vector<TcpSegment>& segments,
                         std::vector<std::string>& notes, std::string& error);
