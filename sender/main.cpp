// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sender/Replay.h"
#include "sender/SendClient.h"
#include "sender/SendGroup.h"
#include "sender/SendOptions.h"
#include "sender/SendSummary.h"

#include "TolvaneVersion.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitBadOption = 2;

// Returns the exit code it was given, so that a caller can report and return in one statement.
int ReportError(const std::string& strError, int nExitCode)
{
    std::fprintf(stderr, "tolvane-send: %s\n", strError.c_str());
    if (nExitCode == kExitBadOption)
        std::fprintf(stderr, "Try 'tolvane-send --help'.\n");
    return nExitCode;
}

// Connects every client before any sends, so that a refused connection stops the run early.
bool ConnectClients(const SendOptions& options, const SendTarget& target,
                    std::vector<std::unique_ptr<SendClient>>& clients, std::string& error)
{
    for (int i = 0; i < options.nClients; ++i) {
        // Stored before connecting, because the error text is read from the client itself after a
        // failure.
        clients.push_back(std::make_unique<SendClient>(options, target));
        if (!clients.back()->Connect()) {
            error = clients.back()->Result().strError;
            return false;
        }
    }
    return true;
}

// steady_clock is CLOCK_MONOTONIC, which another process on the machine can compare with.
void PrintStart(SendClock::time_point start)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch());
    std::printf("start: %lld\n", static_cast<long long>(ns.count()));
    // Without the flush, a process reading this through a pipe could get the line only when the
    // run ends.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    SendOptions options;
    std::string error;
    switch (ParseSendOptions(argc, argv, options, error)) {
    case ParseOutcome::Help: std::fputs(kSendHelpText, stdout); return 0;
    case ParseOutcome::Version: std::printf("tolvane-send %s\n", TOLVANE_VERSION); return 0;
    case ParseOutcome::Error: return ReportError(error, kExitBadOption);
    case ParseOutcome::Run: break;
    }
    if (!options.strReplayFile.empty()) {
        const int nExitCode = RunReplay(options, error);
        // A failure without a text still gives its exit code, just with no message here.
        return nExitCode != 0 && !error.empty() ? ReportError(error, nExitCode) : nExitCode;
    }

    SendTarget target;
    if (!ResolveTarget(options, options.port, target, error))
        return ReportError(error, kExitFailure);
    std::vector<std::unique_ptr<SendClient>> clients;
    if (!ConnectClients(options, target, clients, error))
        return ReportError(error, kExitFailure);

    // Taken after the connects, so that the time they need does not lower the reported rate.
    const SendClock::time_point start = SendClock::now();
    if (options.bPrintStart)
        PrintStart(start);
    // A thread per connection would crowd out the server being measured on the same machine.
    const std::size_t nCores = std::max(1u, std::thread::hardware_concurrency());
    // A quarter of the cores, at least one, and no more threads than clients: 16 cores and 10
    // clients give 4 threads, 2 cores give 1.
    const std::size_t nThreads = std::min(clients.size(), std::max<std::size_t>(1, nCores / 4));
    std::vector<std::vector<SendClient*>> groups(nThreads);
    // Dealt out in turn, so group sizes differ by one at most: 10 clients on 4 threads make 3, 3,
    // 2 and 2.
    for (std::size_t i = 0; i < clients.size(); ++i)
        groups[i % nThreads].push_back(clients[i].get());
    std::vector<std::thread> threads;
    // Each thread keeps a reference to its group, so groups must neither be resized nor destroyed
    // before the joins.
    for (const auto& group : groups)
        threads.emplace_back([&group, start] { RunClientGroup(group, start); });
    for (std::thread& thread : threads)
        thread.join();

    std::printf("%s\n", SendSummary(clients, start, options.bWaitResponse).c_str());
    int nExitCode = 0;
    // Each failed connection gets its own message, and a single one is enough to make the run
    // fail, although the summary is already printed.
    for (const auto& pClient : clients) {
        if (!pClient->Result().strError.empty())
            nExitCode = ReportError(pClient->Result().strError, kExitFailure);
    }
    return nExitCode;
}
