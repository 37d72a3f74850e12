// SPDX-License-Identifier: GPL-3.0-or-later
#include "sender/Replay.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "sender/CaptureReader.h"
#include "sender/Reassembly.h"
#include "sender/ReplayClient.h"
#include "sender/SendGroup.h"
#include "sender/SendOptions.h"
#include "sender/SendSummary.h"

namespace {

constexpr int kExitFailure = 1;
// The capture is read this far ahead of the replay's clock, and never more than this many
// bytes ahead of the sending, so that memory follows the connections open at once.
constexpr auto kReadAhead = std::chrono::milliseconds(100);
constexpr std::uint64_t kMaxQueuedBytes = 16 * 1024 * 1024;

void PrintNotes(const std::vector<std::string>& notes)
{
    for (const std::string& note : notes)
        std::fprintf(stderr, "tolvane-send: %s\n", note.c_str());
}

// What is left of a connection once it is done.
struct ReplayOutcome {
    std::string strLine;
    ClientResult result;
};

// The second pass: reads the capture again as the replay's clock runs and hands each segment
// to its connection's client, started at its first segment and dropped once done.
class ReplayRun {
public:
    ReplayRun(const ReplayPlan& plan, const SendTarget& target, const ReplayTiming& timing,
              int nTimeoutMs)
        : m_plan(plan), m_target(target), m_timing(timing), m_nTimeoutMs(nTimeoutMs),
          m_tracker(plan.serverPort), m_outcomes(plan.streams.size())
    {
    }

    bool Open(const std::string& strPath, std::string& error) { return m_reader.Open(strPath, error); }
    // False, with the reason in `error`, when the wait itself failed.
    bool Run(std::string& error);
    const std::vector<std::optional<ReplayOutcome>>& Outcomes() const { return m_outcomes; }

private:
    void ReadDue(SendClock::time_point now);
    void Route(const CapturedSegment& s);
    SendClock::time_point ReadDeadline() const;
    void Retire();

    const ReplayPlan& m_plan;
    const SendTarget& m_target;
    const ReplayTiming& m_timing;
    int m_nTimeoutMs;
    CaptureReader m_reader;
    ConnectionTracker m_tracker;
    std::optional<CapturedSegment> m_next;  // read, not yet due
    bool m_bInputEnded = false;
    std::uint64_t m_nQueued = 0;
    std::map<std::size_t, std::unique_ptr<ReplayClient>> m_active;
    std::vector<std::optional<ReplayOutcome>> m_outcomes;
};

void ReplayRun::ReadDue(SendClock::time_point now)
{
    while (!m_bInputEnded && m_nQueued < kMaxQueuedBytes) {
        if (!m_next) {
            CapturedSegment s;
            if (!m_reader.Next(s)) {
                m_bInputEnded = true;
                for (auto& [nIndex, pClient] : m_active)
                    pClient->EndOfInput();
                return;
            }
            m_next = std::move(s);
        }
        if (m_timing.At(m_next->nTimeUs) > now + kReadAhead)
            return;
        Route(*m_next);
        m_next.reset();
    }
}

void ReplayRun::Route(const CapturedSegment& s)
{
    const std::size_t nIndex = m_tracker.Place(s);
    if (nIndex >= m_plan.streams.size() || m_plan.streams[nIndex].bSkipped)
        return;
    auto it = m_active.find(nIndex);
    if (it == m_active.end()) {
        if (m_outcomes[nIndex])
            return;  // a late segment of a connection already done
        it = m_active
                 .emplace(nIndex, std::make_unique<ReplayClient>(m_plan.streams[nIndex], m_target,
                                                                 m_timing, m_nTimeoutMs))
                 .first;
    }
    m_nQueued += it->second->Add(s);
}

SendClock::time_point ReplayRun::ReadDeadline() const
{
    if (m_bInputEnded || m_nQueued >= kMaxQueuedBytes)
        return SendClock::time_point::max();
    return m_next ? m_timing.At(m_next->nTimeUs) - kReadAhead : SendClock::now();
}

// A connection that is done keeps only its summary; its socket is closed already.
void ReplayRun::Retire()
{
    m_nQueued = 0;
    for (auto it = m_active.begin(); it != m_active.end();) {
        ReplayClient& client = *it->second;
        if (!client.Done()) {
            m_nQueued += client.QueuedBytes();
            ++it;
            continue;
        }
        m_outcomes[it->first] = ReplayOutcome{client.SummaryLine(), client.Result()};
        it = m_active.erase(it);
    }
}

// Only connected sockets are polled: the connections read ahead and not yet due have none,
// and an array longer than the descriptor limit would fail the wait as a whole.
bool ReplayRun::Run(std::string& error)
{
    std::vector<pollfd> fds;
    std::vector<std::pair<ReplayClient*, std::size_t>> clients;  // and its entry in fds
    constexpr std::size_t kNotPolled = static_cast<std::size_t>(-1);
    for (;;) {
        ReadDue(SendClock::now());
        if (m_bInputEnded && m_active.empty())
            return true;
        fds.clear();
        clients.clear();
        SendClock::time_point deadline = ReadDeadline();
        for (auto& [nIndex, pClient] : m_active) {
            const short nEvents = pClient->Events();
            const bool bPolled = nEvents != 0 && pClient->Fd() != INVALID_SOCKET;
            clients.emplace_back(pClient.get(), bPolled ? fds.size() : kNotPolled);
            if (bPolled)
                fds.push_back({pClient->Fd(), nEvents, 0});
            deadline = std::min(deadline, pClient->Deadline());
        }
        timespec ts{};
        if (ppoll(fds.data(), fds.size(), WaitTimeFor(deadline, ts), nullptr) < 0) {
            const int nError = errno;
            if (nError == EINTR)
                continue;
            error = std::string("ppoll: ") + std::strerror(nError);
            return false;
        }
        const SendClock::time_point now = SendClock::now();
        for (const auto& [pClient, nFd] : clients)
            pClient->Step(nFd != kNotPolled ? fds[nFd].revents : 0, now);
        Retire();
    }
}

}  // namespace

int RunReplay(const SendOptions& options, std::string& error)
{
    ReplayPlan plan;
    const bool bPlanned =
        PlanReplay(options.strReplayFile, options.replayServerPort, plan, error);
    PrintNotes(plan.notes);
    if (!bPlanned)
        return kExitFailure;
    SendTarget target;
    if (!ResolveTarget(options, options.bPortGiven ? options.port : plan.serverPort, target,
                       error))
        return kExitFailure;
    ReplayTiming timing{SendClock::now(), plan.nFirstUs, options.dSpeed, options.bNoDelay};
    ReplayRun run(plan, target, timing, options.nTimeoutMs);
    if (!run.Open(options.strReplayFile, error))
        return kExitFailure;
    // One thread serves every connection, so they overlap as in the capture.
    if (!run.Run(error))
        return kExitFailure;

    std::vector<const ClientResult*> results;
    int nExitCode = 0;
    for (const std::optional<ReplayOutcome>& outcome : run.Outcomes()) {
        if (!outcome)
            continue;  // skipped for a gap, reported already
        std::printf("%s\n", outcome->strLine.c_str());
        results.push_back(&outcome->result);
        if (!outcome->result.strError.empty()) {
            std::fprintf(stderr, "tolvane-send: %s\n", outcome->result.strError.c_str());
            nExitCode = kExitFailure;
        }
    }
    std::printf("%s\n", SendSummary(results, timing.start, false).c_str());
    return nExitCode;
}
