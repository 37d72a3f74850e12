#include "bench/BaselineRun.h"

#include <cstdio>

#include "bench/BaselineServer.h"
#include "bench/SenderProcess.h"

BenchTiming RunBaseline(const BenchScenario& scenario, int nTimeoutMs)
{
    CBaselineServer server(scenario.bResponse);
    server.Start(scenario.nPackages);
    CSenderProcess sender;
    sender.Start(SenderArgs(scenario, server.Port()));
    BenchTiming timing;
    const auto tDeadline = CSenderProcess::Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (!timing.bOk && CSenderProcess::Clock::now() < tDeadline) {
        if (sender.HasEnded() && !sender.Succeeded())
            break;
        timing.bOk = server.WaitDone(20);
    }
    sender.WaitEnded();
    timing.strSenderSummary = sender.Output();
    if (!timing.bOk || !sender.Succeeded()) {
        std::fprintf(stderr, "baseline %s: %lld of %lld packages; sender: %s\n", scenario.pszName,
                     server.Received(), scenario.nPackages, sender.Output().c_str());
        timing.bOk = false;
        return timing;
    }
    timing.dSeconds = std::chrono::duration<double>(server.DoneTime() - sender.FirstByteTime()).count();
    return timing;
}
