#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "sender/SendClient.h"

struct ReplayStream;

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
// time, the stream ended at its FIN's. Whatever the server answers is read and dropped.
class ReplayClient {
public:
    ReplayClient(const ReplayStream& stream, const sockaddr_in& addr, const ReplayTiming& timing,
                 int nTimeoutMs);
    ~ReplayClient();
    ReplayClient(const ReplayClient&) = delete;
    ReplayClient& operator=(const ReplayClient&) = delete;

    bool Done() const { return m_phase == Phase::Done; }
    SOCKET Fd() const { return m_sock; }
    short Events() const;
    SendClock::time_point Deadline() const;
    void Step(short nReady, SendClock::time_point now);
    const ClientResult& Result() const { return m_result; }
    // What was replayed: the captured ends, bytes, segments and packages.
    std::string SummaryLine() const;

private:
    enum class Phase { Waiting, Sending, Finishing, Done };

    void Connect();
    void SendDue(SendClock::time_point now);
    bool SendCurrent();
    bool DrainResponses();
    void Finish(SendClock::time_point now);
    void Fail(const char* pszStep, int nError);
    std::uint64_t WholePackages(std::uint64_t nBytes) const;

    const ReplayStream& m_stream;
    sockaddr_in m_addr;
    const ReplayTiming& m_timing;
    int m_nTimeoutMs;
    std::vector<std::uint64_t> m_packageEnds;  // stream offsets where packages end
    SOCKET m_sock = INVALID_SOCKET;
    Phase m_phase = Phase::Waiting;
    std::size_t m_nNext = 0;       // the send under way
    std::size_t m_nDone = 0;       // its bytes already written
    std::uint64_t m_nBytesSent = 0;
    bool m_bBlocked = false;       // the send buffer is full
    SendClock::time_point m_deadline;
    ClientResult m_result;
    std::vector<unsigned char> m_scratch;
};
