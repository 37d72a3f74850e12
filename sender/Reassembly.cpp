// SPDX-License-Identifier: GPL-3.0-or-later
#include "sender/Reassembly.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "sender/CaptureReader.h"

namespace {

// Sequence numbers wrap at 2^32; differences are read as signed.
std::int32_t SeqDiff(std::uint32_t a, std::uint32_t b)
{
    return static_cast<std::int32_t>(a - b);
}

// The first pass over one connection: which stream offsets the capture covers, without the
// bytes. Offsets count from the connection's first segment and do not wrap. Without a SYN
// the stream begins at the lowest offset captured, which need not come first when the
// capture holds segments out of order.
class StreamScan {
public:
    explicit StreamScan(const CapturedSegment& first)
    {
        m_stream.strClient = first.strSource;
        m_stream.strServer = first.strDest;
        m_stream.nFirstUs = first.nTimeUs;
        m_stream.nEndUs = first.nTimeUs;
        m_nEarliestUs = first.nTimeUs;
    }

    void Add(const CapturedSegment& s);
    // Fills in where the stream starts and how long it is; a hole marks it skipped, described
    // in `note`.
    ReplayStream Finish(std::string& note) const;
    std::int64_t EarliestUs() const { return m_nEarliestUs; }

private:
    void Cover(std::int64_t nFrom, std::int64_t nTo);

    ReplayStream m_stream;
    std::int64_t m_nEarliestUs;
    bool m_bSeen = false;
    bool m_bSynStart = false;
    bool m_bData = false;
    bool m_bEnded = false;
    std::uint32_t m_refSeq = 0;  // the sequence number at offset 0
    std::uint32_t m_lastSeq = 0;
    std::int64_t m_nLastOffset = 0;
    std::int64_t m_nStart = 0;
    std::map<std::int64_t, std::int64_t> m_covered;  // [from, to), merged
};

void StreamScan::Add(const CapturedSegment& s)
{
    m_nEarliestUs = std::min(m_nEarliestUs, s.nTimeUs);
    if (!m_bEnded)
        m_stream.nEndUs = s.nTimeUs;
    m_bEnded = m_bEnded || s.bEnd;
    // The SYN takes one sequence number; data on it follows.
    const std::uint32_t seq = s.bSyn ? s.seq + 1 : s.seq;
    if (!m_bSeen)
        m_refSeq = m_lastSeq = seq;
    m_bSeen = true;
    m_nLastOffset += SeqDiff(seq, m_lastSeq);
    m_lastSeq = seq;
    if (s.bSyn && !m_bSynStart && !m_bData) {
        m_bSynStart = true;
        m_nStart = m_nLastOffset;
    }
    if (s.nPayload == 0)
        return;
    m_bData = true;
    Cover(m_nLastOffset, m_nLastOffset + static_cast<std::int64_t>(s.nPayload));
}

void StreamScan::Cover(std::int64_t nFrom, std::int64_t nTo)
{
    auto it = m_covered.upper_bound(nFrom);
    if (it != m_covered.begin() && std::prev(it)->second >= nFrom) {
        --it;
        nFrom = it->first;
        nTo = std::max(nTo, it->second);
        it = m_covered.erase(it);
    }
    while (it != m_covered.end() && it->first <= nTo) {
        nTo = std::max(nTo, it->second);
        it = m_covered.erase(it);
    }
    m_covered.emplace(nFrom, nTo);
}

ReplayStream StreamScan::Finish(std::string& note) const
{
    ReplayStream stream = m_stream;
    const std::int64_t nStart =
        m_bSynStart || m_covered.empty() ? m_nStart : m_covered.begin()->first;
    std::int64_t nEnd = nStart;
    for (const auto& [nFrom, nTo] : m_covered) {
        if (nTo <= nEnd)
            continue;
        if (nFrom > nEnd) {
            const std::uint32_t nextSeq = m_refSeq + static_cast<std::uint32_t>(nEnd);
            const std::uint32_t nextHeld = m_refSeq + static_cast<std::uint32_t>(nFrom);
            note = "gap in " + m_stream.strClient + " -> " + m_stream.strServer + ": seq " +
                   std::to_string(nextSeq) + " to " + std::to_string(nextHeld) + " (" +
                   std::to_string(nFrom - nEnd) + " bytes after byte " +
                   std::to_string(nEnd - nStart) + " of the stream) not captured; connection "
                   "skipped";
            stream.bSkipped = true;
            break;
        }
        nEnd = nTo;
    }
    stream.startSeq = m_refSeq + static_cast<std::uint32_t>(nStart);
    stream.nBytes = static_cast<std::uint64_t>(nEnd - nStart);
    return stream;
}

// The port that receives the most payload is taken for the server's; when the capture holds
// connection requests, only the ports they went to count, so that a server answering with
// more bytes than it is sent is not taken for the client.
bool BusiestPort(const std::string& strPath, std::uint16_t& port,
                 std::vector<std::string>& notes, std::string& error)
{
    CaptureReader reader;
    if (!reader.Open(strPath, error))
        return false;
    std::set<std::uint16_t> requested;
    std::map<std::uint16_t, std::uint64_t> bytesByPort;
    for (CapturedSegment s; reader.Next(s, false);) {
        if (s.bSyn && !s.bAck)
            requested.insert(s.dstPort);
        bytesByPort[s.dstPort] += s.nPayload;
    }
    std::uint64_t nMost = 0;
    port = 0;
    for (const auto& [nPort, nBytes] : bytesByPort) {
        if (nBytes > nMost && (requested.empty() || requested.contains(nPort))) {
            port = nPort;
            nMost = nBytes;
        }
    }
    notes = reader.Notes();
    return true;
}

}  // namespace

std::size_t ConnectionTracker::Place(const CapturedSegment& s)
{
    if (s.dstPort != m_serverPort)
        return kNone;
    const auto key = std::make_tuple(s.strSource, s.strDest);
    auto it = m_current.find(key);
    // A SYN after data or an end starts a new connection on the same ports.
    if (it == m_current.end() ||
        (s.bSyn && !s.bAck && (it->second.bEnded || it->second.bData))) {
        // Data that starts without its SYN begins the stream, bare ACKs before it do not.
        if (!s.bSyn && s.nPayload == 0)
            return kNone;
        it = m_current.insert_or_assign(key, Current{m_nCount++, false, false}).first;
    }
    it->second.bData = it->second.bData || s.nPayload != 0;
    it->second.bEnded = it->second.bEnded || s.bEnd;
    return it->second.nIndex;
}

void StreamBuilder::Add(const CapturedSegment& s, std::deque<ReplaySend>& sends)
{
    if (s.payload.empty())
        return;
    Take(s.bSyn ? s.seq + 1 : s.seq, s.payload, s.nTimeUs, sends);
    while (!m_ahead.empty() && m_ahead.begin()->first <= m_nPosition) {
        auto node = m_ahead.extract(m_ahead.begin());
        Take(node.mapped().seq, node.mapped().payload, s.nTimeUs, sends);
    }
}

// Bytes already taken (a retransmission, an overlap) are used once.
void StreamBuilder::Take(std::uint32_t seq, const std::vector<unsigned char>& payload,
                         std::int64_t nTimeUs, std::deque<ReplaySend>& sends)
{
    const std::int32_t nDiff = SeqDiff(seq, m_nextSeq);
    if (nDiff > 0) {
        m_ahead.emplace(m_nPosition + static_cast<std::uint64_t>(nDiff), Held{seq, payload});
        return;
    }
    const std::size_t nOld = static_cast<std::size_t>(-static_cast<std::int64_t>(nDiff));
    if (nOld >= payload.size())
        return;
    sends.push_back({nTimeUs, std::vector<unsigned char>(
                                  payload.begin() + static_cast<std::ptrdiff_t>(nOld),
                                  payload.end())});
    m_nextSeq += static_cast<std::uint32_t>(payload.size() - nOld);
    m_nPosition += payload.size() - nOld;
}

bool PlanReplay(const std::string& strPath, std::uint16_t serverPort, ReplayPlan& plan,
                std::string& error)
{
    if (serverPort == 0 && !BusiestPort(strPath, serverPort, plan.notes, error))
        return false;
    plan.serverPort = serverPort;
    if (serverPort == 0) {
        error = strPath + ": no TCP payload in the capture";
        return false;
    }
    CaptureReader reader;
    if (!reader.Open(strPath, error))
        return false;
    ConnectionTracker tracker(serverPort);
    std::vector<StreamScan> scans;
    for (CapturedSegment s; reader.Next(s, false);) {
        const std::size_t nIndex = tracker.Place(s);
        if (nIndex == scans.size())
            scans.emplace_back(s);
        if (nIndex != ConnectionTracker::kNone)
            scans[nIndex].Add(s);
    }
    plan.notes = reader.Notes();
    bool bAny = false;
    for (const StreamScan& scan : scans) {
        std::string note;
        plan.streams.push_back(scan.Finish(note));
        if (!note.empty())
            plan.notes.push_back(note);
        if (!plan.streams.back().bSkipped)
            plan.nFirstUs = bAny ? std::min(plan.nFirstUs, scan.EarliestUs()) : scan.EarliestUs();
        bAny = bAny || !plan.streams.back().bSkipped;
    }
    if (!bAny)
        error = strPath + ": no connection to port " + std::to_string(serverPort) +
                (scans.empty() ? " in the capture" : " left to replay");
    return bAny;
}
