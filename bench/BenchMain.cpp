#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "bench/BaselineRun.h"
#include "bench/BenchScenario.h"
#include "bench/SenderProcess.h"
#include "bench/TolvaneUnderLoad.h"

namespace {

constexpr int kRunTimeoutMs = 180000;
constexpr long long kMemoryFirstPoint = 100000;
constexpr double kMaxLatenessMs = 50;
constexpr double kMaxMemoryGrowthMb = 5;

struct ScenarioResult {
    BenchScenario scenario;
    BenchTiming baseline;
    LoadResult ours;
};

// The first load is the long flood: the memory figures are read during it, before any other
// load of ours has raised the high-water mark.
std::vector<BenchScenario> Scenarios(bool bQuick)
{
    const long long nScale = bQuick ? 20 : 1;
    return {
        {"1 client, 16 B", 1, 16, 2000000 / nScale, false, 0.5},
        {"1 client, 1000 B", 1, 1000, 200000 / nScale, false, 0},
        {"63 clients, 16 B", 63, 16, 63 * (16000 / nScale), false, 0.3},
        {"round trips, 1 client", 1, 16, 20000 / nScale, true, 0.8},
    };
}

void PrintUsage()
{
    std::printf("usage: tolvane-bench [--quick] [--only N] [--verbose]\n"
                "Loads the server (main dialog, worker, package table, offscreen) and a minimal\n"
                "framed reader with tolvane-send and prints packages/s for both.\n"
                "  --quick   a twentieth of the packages: a smoke run of a few seconds\n"
                "  --only N  run only load N (1 to 4) of the table, e.g. under a profiler\n"
                "  --verbose also print the summary line of every tolvane-send run\n");
}

const char* Verdict(bool bMet)
{
    return bMet ? "met" : "MISSED";
}

void PrintRates(const std::vector<ScenarioResult>& results)
{
    std::printf("\n%-22s %9s %11s %11s %6s %-13s %9s %8s %8s\n", "load", "packages", "baseline/s",
                "tolvane/s", "ratio", "target", "GUI late", "GUI cpu", "worker");
    for (const ScenarioResult& r : results) {
        const double dBase = r.baseline.PerSecond(r.scenario.nPackages);
        const double dOurs = r.ours.timing.PerSecond(r.scenario.nPackages);
        const double dRatio = dBase > 0 ? dOurs / dBase : 0;
        char szTarget[32] = "-";
        if (r.scenario.dTargetRatio > 0)
            std::snprintf(szTarget, sizeof szTarget, ">=%.1f %s", r.scenario.dTargetRatio,
                          Verdict(dRatio >= r.scenario.dTargetRatio));
        std::printf("%-22s %9lld %11.0f %11.0f %6.2f %-13s %7.1fms %7.0f%% %7.0f%%\n", r.scenario.pszName,
                    r.scenario.nPackages, dBase, dOurs, dRatio, szTarget, r.ours.dWorstLatenessMs,
                    r.ours.dGuiBusy * 100, r.ours.dWorkerBusy * 100);
    }
}

void PrintLatenessAndMemory(const std::vector<ScenarioResult>& results)
{
    double dWorst = 0;
    for (const ScenarioResult& r : results)
        dWorst = std::max(dWorst, r.ours.dWorstLatenessMs);
    std::printf("\nworst lateness of a 10 ms GUI timer under the floods: %.1f ms (target < %.0f ms: %s)\n",
                dWorst, kMaxLatenessMs, Verdict(dWorst < kMaxLatenessMs));
    const std::vector<MemoryPoint>& memory = results.front().ours.memory;  // the first load's
    for (const MemoryPoint& point : memory)
        std::printf("resident memory after %8lld packages: peak (VmHWM) %6.1f MB, now (VmRSS) %6.1f MB\n",
                    point.nPackages, point.nHwmKb / 1024.0, point.nRssKb / 1024.0);
    if (memory.size() == 2) {
        const double dGrowthMb = (memory[1].nHwmKb - memory[0].nHwmKb) / 1024.0;
        std::printf("peak growth from %lld to %lld packages: %.1f MB (target <= %.0f MB: %s)\n",
                    memory[0].nPackages, memory[1].nPackages, dGrowthMb, kMaxMemoryGrowthMb,
                    Verdict(dGrowthMb <= kMaxMemoryGrowthMb));
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    bool bQuick = false;
    bool bVerbose = false;
    int nOnly = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            bQuick = true;
        } else if (std::strcmp(argv[i], "--verbose") == 0) {
            bVerbose = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            nOnly = std::atoi(argv[++i]);
        } else {
            PrintUsage();
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::printf("tolvane-bench: sender %s, %d cores\n", CSenderProcess::SenderPath().c_str(),
                static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));

    CTolvaneUnderLoad tolvane;
    std::vector<ScenarioResult> results;
    const std::vector<BenchScenario> scenarios = Scenarios(bQuick);
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        const BenchScenario& scenario = scenarios[i];
        if (nOnly != 0 && static_cast<std::size_t>(nOnly) != i + 1)
            continue;
        std::printf("%s ...\n", scenario.pszName);
        std::fflush(stdout);
        ScenarioResult r{scenario, RunBaseline(scenario, kRunTimeoutMs), {}};
        const std::vector<long long> memoryPoints =
            i == 0 ? std::vector<long long>{std::min(kMemoryFirstPoint, scenario.nPackages / 2), scenario.nPackages}
                            : std::vector<long long>{};
        r.ours = tolvane.Run(scenario, memoryPoints, kRunTimeoutMs);
        if (bVerbose)
            std::printf("  sender, baseline: %s  sender, tolvane:  %s", r.baseline.strSenderSummary.c_str(),
                        r.ours.timing.strSenderSummary.c_str());
        results.push_back(r);
    }
    PrintRates(results);
    PrintLatenessAndMemory(results);
    const bool bAllRan = std::all_of(results.begin(), results.end(), [](const ScenarioResult& r) {
        return r.baseline.bOk && r.ours.timing.bOk;
    });
    return bAllRan ? 0 : 1;
}
