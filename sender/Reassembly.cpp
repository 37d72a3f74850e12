#include "sender/Reassembly.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "sender/CaptureReader.h"

namespace {

// Sequence numbers wrap at 2^32; differences are read as signed.
std::int32_t SeqDiff(std::uint32_t a, std::uint32_t b)
{
    return static_cast<std::int32_t>(a - b);
}

// Builds one connection's stream once all its segments are known: without a SYN the
// stream begins at the lowest sequence number captured, which need not come first when
// the capture holds segments out of order. Segments ahead of the next expected byte wait in
// m_ahead until the bytes before them arrive; what still waits at the end is a hole.
class StreamBuilder {
public:
    explicit StreamBuilder(const TcpSegment& first)
    {
        m_stream.strClient = first.strSource;
        m_stream.strServer = first.strDest;
        m_stream.nFirstUs = first.nTimeUs;
        m_stream.nEndUs = first.nTimeUs;
    }

    // A SYN after data or an end starts a new connection on the same ports.
    bool StartsAnother(const TcpSegment& s) const
    {
        return s.bSyn && !s.bAck && (m_bEnded || m_bData);
    }

    void Add(const TcpSegment& s);
    // False, with the hole described in `note`, when the stream is not whole.
    bool Finish(ReplayStream& stream, std::string& note);

private:
    struct Waiting {
        std::uint32_t seq;  // of its first data byte
        const TcpSegment* pSegment;
    };

    void Take(const Waiting& segment, std::int64_t nTimeUs);
    void TakeWaiting(std::int64_t nTimeUs);

    ReplayStream m_stream;
    bool m_bSyn = false;
    bool m_bData = false;
    bool m_bEnded = false;
    std::uint32_t m_nextSeq = 0;
    std::uint64_t m_nPosition = 0;  // stream bytes taken so far
    std::vector<Waiting> m_segments;  // those with data, in capture order
    std::vector<Waiting> m_ahead;
};

void StreamBuilder::Add(const TcpSegment& s)
{
    if (!m_bEnded)
        m_stream.nEndUs = s.nTimeUs;
    m_bEnded = m_bEnded || s.bEnd;
    // The SYN takes one sequence number; data on it follows.
    const std::uint32_t seq = s.bSyn ? s.seq + 1 : s.seq;
    if (s.bSyn && !m_bSyn && !m_bData)
        m_nextSeq = seq;
    m_bSyn = m_bSyn || s.bSyn;
    if (s.payload.empty())
        return;
    if (!m_bSyn && (!m_bData || SeqDiff(seq, m_nextSeq) < 0))
        m_nextSeq = seq;
    m_bData = true;
    m_segments.push_back({seq, &s});
}

// Bytes already taken (a retransmission, an overlap) are used once.
void StreamBuilder::Take(const Waiting& segment, std::int64_t nTimeUs)
{
    const std::vector<unsigned char>& payload = segment.pSegment->payload;
    const std::int32_t nDiff = SeqDiff(segment.seq, m_nextSeq);
    if (nDiff > 0) {
        m_ahead.push_back(segment);
        return;
    }
    const std::size_t nOld = static_cast<std::size_t>(-static_cast<std::int64_t>(nDiff));
    if (nOld >= payload.size())
        return;
    ReplaySend send{nTimeUs, std::vector<unsigned char>(payload.begin() +
                                                            static_cast<std::ptrdiff_t>(nOld),
                                                        payload.end())};
    m_nextSeq += static_cast<std::uint32_t>(send.bytes.size());
    m_nPosition += send.bytes.size();
    m_stream.nBytes += send.bytes.size();
    m_stream.sends.push_back(std::move(send));
}

void StreamBuilder::TakeWaiting(std::int64_t nTimeUs)
{
    for (bool bTook = true; bTook;) {
        bTook = false;
        for (std::size_t i = 0; i < m_ahead.size(); ++i) {
            if (SeqDiff(m_ahead[i].seq, m_nextSeq) > 0)
                continue;
            const Waiting waiting = m_ahead[i];
            m_ahead.erase(m_ahead.begin() + static_cast<std::ptrdiff_t>(i));
            Take(waiting, nTimeUs);
            bTook = true;
            break;
        }
    }
}

bool StreamBuilder::Finish(ReplayStream& stream, std::string& note)
{
    for (const Waiting& segment : m_segments) {
        Take(segment, segment.pSegment->nTimeUs);
        TakeWaiting(segment.pSegment->nTimeUs);
    }
    if (!m_ahead.empty()) {
        std::uint32_t nextHeld = m_ahead.front().seq;
        for (const Waiting& waiting : m_ahead) {
            if (SeqDiff(waiting.seq, nextHeld) < 0)
                nextHeld = waiting.seq;
        }
        const std::uint32_t nMissing = nextHeld - m_nextSeq;
        note = "gap in " + m_stream.strClient + " -> " + m_stream.strServer + ": seq " +
               std::to_string(m_nextSeq) + " to " + std::to_string(nextHeld) + " (" +
               std::to_string(nMissing) + " bytes after byte " + std::to_string(m_nPosition) +
               " of the stream) not captured; connection skipped";
        return false;
    }
    stream = std::move(m_stream);
    return true;
}

// The port that receives the most payload is taken for the server's; when the capture holds
// connection requests, only the ports they went to count, so that a server answering with
// more bytes than it is sent is not taken for the client.
std::uint16_t BusiestPort(const std::vector<TcpSegment>& segments)
{
    std::map<std::uint16_t, bool> requested;
    for (const TcpSegment& s : segments) {
        if (s.bSyn && !s.bAck)
            requested[s.dstPort] = true;
    }
    std::map<std::uint16_t, std::uint64_t> bytesByPort;
    for (const TcpSegment& s : segments) {
        if (requested.empty() || requested.contains(s.dstPort))
            bytesByPort[s.dstPort] += s.payload.size();
    }
    std::uint16_t port = 0;
    std::uint64_t nMost = 0;
    for (const auto& [nPort, nBytes] : bytesByPort) {
        if (nBytes > nMost) {
            port = nPort;
            nMost = nBytes;
        }
    }
    return port;
}

}  // namespace

bool PlanReplay(const std::vector<TcpSegment>& segments, std::uint16_t serverPort,
                ReplayPlan& plan, std::string& error)
{
    plan.serverPort = serverPort != 0 ? serverPort : BusiestPort(segments);
    if (plan.serverPort == 0) {
        error = "no TCP payload in the capture";
        return false;
    }
    std::vector<StreamBuilder> builders;
    std::map<std::tuple<std::string, std::string>, std::size_t> current;
    for (const TcpSegment& s : segments) {
        if (s.dstPort != plan.serverPort)
            continue;
        const auto key = std::make_tuple(s.strSource, s.strDest);
        auto it = current.find(key);
        if (it == current.end() || builders[it->second].StartsAnother(s)) {
            // Data that starts without its SYN begins the stream, bare ACKs before it do not.
            if (!s.bSyn && s.payload.empty())
                continue;
            builders.emplace_back(s);
            it = current.insert_or_assign(key, builders.size() - 1).first;
        }
        builders[it->second].Add(s);
    }
    for (StreamBuilder& builder : builders) {
        ReplayStream stream;
        std::string note;
        if (builder.Finish(stream, note))
            plan.streams.push_back(std::move(stream));
        else
            plan.notes.push_back(note);
    }
    if (plan.streams.empty()) {
        error = "no connection to port " + std::to_string(plan.serverPort) +
                (builders.empty() ? " in the capture" : " left to replay");
        return false;
    }
    return true;
}
