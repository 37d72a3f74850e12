// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

struct CapturedSegment;

// One write of the replay: the new bytes of one captured segment.
struct ReplaySend {
    std::int64_t nTimeUs = 0;
    std::vector<unsigned char> bytes;
};

// What the first pass over a capture learns of one connection towards the server; its
// bytes are read again when it is replayed.
struct ReplayStream {
    std::string strClient;  // "address:port" as captured
    std::string strServer;
    std::int64_t nFirstUs = 0;  // its first packet
    std::int64_t nEndUs = 0;    // its FIN or RST, else its last packet
    std::uint32_t startSeq = 0; // of its first stream byte
    std::uint64_t nBytes = 0;
    bool bSkipped = false;      // a hole in its stream
};

struct ReplayPlan {
    std::uint16_t serverPort = 0;
    std::vector<ReplayStream> streams;  // in the order of their first packets
    std::int64_t nFirstUs = 0;          // the earliest time of anything replayed
    std::vector<std::string> notes;     // connections left out, and why
};

// Tells which connection towards `serverPort` a segment belongs to: connections are numbered
// in the order of their first packets, the same in every pass over the same file.
class ConnectionTracker {
public:
    explicit ConnectionTracker(std::uint16_t serverPort) : m_serverPort(serverPort) {}

    static constexpr std::size_t kNone = SIZE_MAX;
    // The connection's number, or kNone for a segment of none (other ports, bare ACKs
    // before any data).
    std::size_t Place(const CapturedSegment& s);
    std::size_t Count() const { return m_nCount; }

private:
    struct Current {
        std::size_t nIndex;
        bool bData;
        bool bEnded;
    };

    std::uint16_t m_serverPort;
    std::map<std::tuple<std::string, std::string>, Current> m_current;
    std::size_t m_nCount = 0;
};

// Puts one connection's segments in sequence order as they are read, from the stream start
// that the first pass found: the new bytes of each segment come out as one send; a segment
// ahead of the next byte waits, ordered by its stream offset, until the bytes before it come.
class StreamBuilder {
public:
    explicit StreamBuilder(std::uint32_t startSeq) : m_nextSeq(startSeq) {}

    void Add(const CapturedSegment& s, std::deque<ReplaySend>& sends);
    std::uint64_t Position() const { return m_nPosition; }

private:
    struct Held {
        std::uint32_t seq;
        std::vector<unsigned char> payload;
    };

    void Take(std::uint32_t seq, const std::vector<unsigned char>& payload, std::int64_t nTimeUs,
              std::deque<ReplaySend>& sends);

    std::uint32_t m_nextSeq;
    std::uint64_t m_nPosition = 0;  // stream bytes taken so far
    std::multimap<std::uint64_t, Held> m_ahead;  // by stream offset
};

// The first pass: reads the capture at `strPath` and plans the connections towards
// `serverPort` (0: the port that receives the most payload, which takes a pass of its own).
// A connection with a hole in its stream is marked skipped with a note. Returns false and
// sets `error` when the file is no capture or no connection remains.
bool PlanReplay(const std::string& strPath, std::uint16_t serverPort, ReplayPlan& plan,
                std::string& error);
