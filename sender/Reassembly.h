#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TcpSegment;

// One write of the replay: the new bytes of one captured segment.
struct ReplaySend {
    std::int64_t nTimeUs = 0;
    std::vector<unsigned char> bytes;
};

// A client's byte stream towards the server, in order, as the capture holds it.
struct ReplayStream {
    std::string strClient;  // "address:port" as captured
    std::string strServer;
    std::int64_t nFirstUs = 0;  // its first packet
    std::int64_t nEndUs = 0;    // its FIN or RST, else its last packet
    std::vector<ReplaySend> sends;
    std::uint64_t nBytes = 0;
};

struct ReplayPlan {
    std::uint16_t serverPort = 0;
    std::vector<ReplayStream> streams;  // in the order of their first packets
    std::vector<std::string> notes;     // connections left out, and why
};

// Takes the connections towards `serverPort` (0: the port that receives the most payload) and
// puts each one's client payload in sequence order. A connection with a hole in its stream
// is left out with a note. Returns false and sets `error` when no connection remains.
bool PlanReplay(const std::vector<TcpSegment>& segments, std::uint16_t serverPort,
                ReplayPlan& plan, std::string& error);
