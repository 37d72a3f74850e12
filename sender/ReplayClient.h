// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "protocol/PackageFramer.h"
#include "sender/Reassembly.h"
#include "sender/SendClient.h"
#include "sender/SendSocket.h"

// Maps capture times onto the replay's clock: the first packet at `start`, the gaps between
// packets divided by `dSpeed`, or none at all with `bNoDelay`.
struct ReplayTiming {
    SendClock::time_point start;
    std::int64_t nFirstUs = 0;
    double dSpeed = 1;
    bool bNoDelay = false;

    SendClock::time_point At(std::int64_t nTimeUs) const;
};

// One captured connection played again on a non-blocking socket of its own: connected at its
// first packet's time, each captured segment's new bytes written in one send at that segment's
// time, the stream ended at its FIN's. Its segments are handed in as the capture is read;
// whatever the server answers is read and dropped.
class ReplayClient {
public:
    ReplayClient(const ReplayStream& stream, const SendTarget& target, const ReplayTiming& timing,
                 int nTimeoutMs);
    ~ReplayClient();
    ReplayClient(const ReplayClient&) = delete;
    ReplayClient& operator=(const ReplayClient&) = delete;

    // Puts the segment's new bytes in order; returns how many bytes that made ready to send.
    std::uint64_t Add(const CapturedSegment& s);
    // The capture has been read to its end: nothing more will be added.
    void EndOfInput() { m_bInputEnded = true; }
    // Bytes added and not yet written.
    std::uint64_t QueuedBytes() const { return m_nQueued; }

    bool Done() const { return m_phase == Phase::Done; }
    SOCKET Fd() const { return m_sock; }
    short Events() const;
    SendClock::time_point Deadline() const;
    void Step(short nReady, SendClock::time_point now);
    const ClientResult& Result() const { return m_result; }
    // What was replayed: the captured client, the real target, bytes, segments and packages.
    std::string SummaryLine() const;

private:
    enum class Phase { Waiting, Sending, Finishing, Done };

    bool AllSent() const;
    void Connect();
    void SendDue(SendClock::time_point now);
    bool SendCurrent();
    bool DrainResponses();
    void Finish();
    void Fail(const char* pszStep, int nError);
    void CloseNow();

    const ReplayStream& m_stream;
    const SendTarget& m_target;
    const ReplayTiming& m_timing;
    int m_nTimeoutMs;
    StreamBuilder m_builder;
    std::deque<ReplaySend> m_sends;  // ready, in stream order
    std::uint64_t m_nQueued = 0;
    bool m_bInputEnded = false;
    SOCKET m_sock = INVALID_SOCKET;
    Phase m_phase = Phase::Waiting;
    std::size_t m_nDone = 0;        // bytes of the front send already written
    std::size_t m_nSegments = 0;    // sends written whole
    std::uint64_t m_nBytesSent = 0;
    PackageFramer m_framer;         // frames what went out, to count whole packages
    std::uint64_t m_nPackages = 0;
    bool m_bBlocked = false;        // the send buffer is full
    SendClock::time_point m_deadline;
    ClientResult m_result;
};
