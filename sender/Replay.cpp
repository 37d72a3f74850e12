#include "sender/Replay.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "sender/CaptureReader.h"
#include "sender/Reassembly.h"
#include "sender/ReplayClient.h"
#include "sender/SendGroup.h"
#include "sender/SendOptions.h"
#include "sender/SendSummary.h"

namespace {

constexpr int kExitFailure = 1;

void PrintNotes(const std::vector<std::string>& notes)
{
    for (const std::string& note : notes)
        std::fprintf(stderr, "tolvane-send: %s\n", note.c_str());
}

bool LoadPlan(const SendOptions& options, ReplayPlan& plan, std::string& error)
{
    std::vector<TcpSegment> segments;
    std::vector<std::string> notes;
    const bool bRead = ReadCaptureSegments(options.strReplayFile, segments, notes, error);
    PrintNotes(notes);
    if (!bRead)
        return false;
    const bool bPlanned = PlanReplay(segments, options.replayServerPort, plan, error);
    PrintNotes(plan.notes);
    if (!bPlanned)
        error = options.strReplayFile + ": " + error;
    return bPlanned;
}

}  // namespace

int RunReplay(const SendOptions& options, std::string& error)
{
    ReplayPlan plan;
    if (!LoadPlan(options, plan, error))
        return kExitFailure;
    sockaddr_in addr{};
    const std::uint16_t port = options.bPortGiven ? options.port : plan.serverPort;
    if (!ResolveIPv4(options.strHost.c_str(), port, &addr, error)) {
        error = "cannot resolve " + options.strHost + ": " + error;
        return kExitFailure;
    }
    // Time stamps of a merged capture need not rise from one packet to the next.
    std::int64_t nFirstUs = plan.streams.front().nFirstUs;
    for (const ReplayStream& stream : plan.streams) {
        for (const ReplaySend& send : stream.sends)
            nFirstUs = std::min(nFirstUs, send.nTimeUs);
    }
    ReplayTiming timing{SendClock::now(), nFirstUs, options.dSpeed, options.bNoDelay};
    std::vector<std::unique_ptr<ReplayClient>> clients;
    std::vector<ReplayClient*> driven;
    for (const ReplayStream& stream : plan.streams) {
        clients.push_back(std::make_unique<ReplayClient>(stream, addr, timing, options.nTimeoutMs));
        driven.push_back(clients.back().get());
    }
    // One thread serves every connection, so they overlap as in the capture.
    DriveClients(driven);

    std::vector<const ClientResult*> results;
    int nExitCode = 0;
    for (const auto& pClient : clients) {
        std::printf("%s\n", pClient->SummaryLine().c_str());
        results.push_back(&pClient->Result());
        if (!pClient->Result().strError.empty()) {
            std::fprintf(stderr, "tolvane-send: %s\n", pClient->Result().strError.c_str());
            nExitCode = kExitFailure;
        }
    }
    std::printf("%s\n", SendSummary(results, timing.start, false).c_str());
    return nExitCode;
}
