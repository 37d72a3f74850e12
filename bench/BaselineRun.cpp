// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/BaselineRun.h"

#include <cstdio>

#include "bench/ChildProcess.h"

// Times one flood from a sender process into a CBaselineServer. The server listens before the
// sender starts, since the sender is given its port, and the time runs from the sender's first
// byte to the moment the last client's share is counted.
BenchTiming RunBaseline(const BenchScenario& scenario, ReaderKind kind, int nTimeoutMs)
{
    CBaselineServer server(kind, scenario.bResponse);
    server.Start(scenario.nClients, scenario.nPackages / scenario.nClients);
    CChildProcess sender;
    sender.Start(SenderProgram(scenario), SenderArgs(scenario, server.Port()));
    BenchTiming timing;
    const auto tDeadline = CChildProcess::Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (!timing.bOk && CChildProcess::Clock::now() < tDeadline) {
        // Waiting in steps of 20 ms notices a sender that failed early, without sitting out the
        // whole timeout.
        if (sender.HasEnded() && !sender.Succeeded())
            break;
        timing.bOk = server.WaitDone(20);
    }
    sender.WaitEnded();
    timing.strSenderSummary = sender.Output();
    timing.ReadLatencies();
    const char* pszKind = kind == ReaderKind::Minimal ? "reader" : "limit reader";
    if (!timing.bOk || !sender.Succeeded()) {
        std::fprintf(stderr, "%s %s: %lld of %lld packages; sender: %s\n", pszKind, scenario.pszName,
                     server.Received(), scenario.nPackages, sender.Output().c_str());
        // A run whose packages all arrived still fails when its sender did.
        timing.bOk = false;
        return timing;
    }
    timing.dSeconds = std::chrono::duration<double>(server.DoneTime() - sender.FirstByteTime()).count();
    return timing;
}
