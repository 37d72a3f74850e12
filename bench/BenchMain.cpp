// SPDX-License-Identifier: GPL-3.0-or-later
#include <QApplication>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "bench/BaselineRun.h"
#include "bench/BenchReport.h"
#include "bench/BenchScenario.h"
#include "bench/ChildProcess.h"
#include "bench/ConsoleUnderLoad.h"
#include "bench/CpuList.h"
#include "bench/GraphBench.h"
#include "bench/HistoryKept.h"
#include "bench/TolvaneUnderLoad.h"
#include "tests/support/TempDir.h"

namespace {

// Runs a table of network loads and prints how the server compares with simpler references. main
// parses the options, pins the CPUs, then takes the chosen loads one by one: RunScenario repeats
// RunRound, which times the references, and CombineRounds reduces the rounds to medians. The
// results are gathered for one report after the last load; the history and Graph loads follow it
// and add their own pass or fail to the exit code. The order of the table matters, as the memory
// figures come from the first round of its first load.
constexpr int kRunTimeoutMs = 180000;
// The first memory reading is due after this many packages, or halfway through a load with fewer
// than twice as many.
constexpr long long kMemoryFirstPoint = 100000;

// `nOnly` is 0 for everything, a load number counted from 1, or one of the negative constants
// below. A null CPU list means no pinning, and `nWorkers` stays 0 unless --workers is given.
struct BenchOptions {
    bool bQuick = false;
    bool bVerbose = false;
    bool bMarkdown = false;
    int nOnly = 0;
    const char* pszCpus = nullptr;
    const char* pszSenderCpus = nullptr;
    int nRounds = 1;
    int nWorkers = 0;
};

// --only history: none of the table's loads, the history kept loads alone; --only graph:
// the Graph window's loads alone.
constexpr int kOnlyHistory = -100;
constexpr int kOnlyGraph = -101;

// The first load is the long flood: the memory figures are read during it, before any other
// load of ours has raised the high-water mark.
std::vector<BenchScenario> Scenarios(bool bQuick, int nWorkers)
{
    using enum BenchServer;
    // A quick run divides the counts by 20: 2000000 becomes 100000. Loads with many clients
    // multiply after dividing, so each client keeps a whole share: 63 * (16000 / 20) is 50400, 800
    // each.
    const long long n = bQuick ? 20 : 1;
    std::vector<BenchScenario> scenarios{
        {"1 client, 16 B", Window, 1, 16, 2000000 / n, false, false, 1.5, 0},
        {"1 client, 16 B, varied", Window, 1, 16, 500000 / n, true, false, 0, 0},
        {"63 clients, 16 B", Window, 63, 16, 63 * (16000 / n), false, false, 0.8, 0},
        {"1 client, 1000 B, same", Window, 1, 1000, 200000 / n, false, false, 0, 0},
        {"1 client, 1000 B, varied", Window, 1, 1000, 200000 / n, true, false, 0.8, 0},
        {"63 clients, 1000 B, varied", Window, 63, 1000, 63 * (3200 / n), true, false, 0.8, 0},
        {"round trips, 1 client", Window, 1, 16, 20000 / n, false, true, 0.9, 1.5},
        {"1 per send, 1 client, 16 B", Window, 1, 16, 200000 / n, false, false, 1.25, 0, true, true},
        {"1 per send, 8 clients, 16 B", Window, 8, 16, 8 * (50000 / n), false, false, 0, 0, true},
        {"console, 16 B", Console, 1, 16, 2000000 / n, false, false, 1.0, 0},
        {"console, 63 clients, 16 B", Console, 63, 16, 63 * (16000 / n), false, false, 0.8, 0},
        {"console, 1000 B, varied", Console, 1, 1000, 200000 / n, true, false, 0.5, 0},
        {"console, 63 cl., 1000 B, varied", Console, 63, 1000, 63 * (3200 / n), true, false, 0.5, 0},
        {"console, 1 per send, 1 client", Console, 1, 16, 200000 / n, false, false, 1.25, 0, true,
         true},
        {"console, 1 per send, 8 clients", Console, 8, 16, 8 * (50000 / n), false, false, 0, 0, true},
        {"console, 16 B, recording", Recording, 1, 16, 1000000 / n, false, false, 0.8, 0},
        {"console, 63 cl., 16 B, recording", Recording, 63, 16, 63 * (16000 / n), false, false, 0.8,
         0},
        {"console, 16 B, session", Session, 1, 16, 1000000 / n, false, false, 0.9, 0},
        {"console, 1000 B, session", Session, 1, 1000, 200000 / n, false, false, 0.9, 0},
        {"console jsonl, 16 B, layouts", Layouts, 1, 16, 1000000 / n, false, false, 0.8, 0},
        {"console, 1000 B, 1000 refused/s", Refusing, 1, 1000, 400000 / n, false, false, 0.9, 0},
        {"console to /dev/null, 63 cl., 1000 B", ConsoleToNull, 63, 1000, 63 * (3200 / n), true,
         false, 0.5, 0},
    };
    for (BenchScenario& scenario : scenarios)
        scenario.nWorkers = nWorkers;
    return scenarios;
}

void PrintUsage()
{
    std::printf(
        "usage: tolvane-bench [--quick] [--only N] [--verbose] [--markdown] [--cpus LIST]\n"
        "                     [--sender-cpus LIST] [--rounds N] [--workers N]\n"
        "Loads the server (main dialog, worker and package table offscreen; and tolvane --console\n"
        "behind a pipe) with tolvane-send and tolvane-blast (data different in every package),\n"
        "and loads two readers of this process the same way: the minimal reader (two blocking\n"
        "receives per package) and the limit reader (one 256 KiB receive per call). Prints\n"
        "packages/s of each and the ratios to the targets.\n"
        "  --quick      a twentieth of the packages: a smoke run of a few seconds\n"
        "  --only N     run only load N (1 to 22) of the table, e.g. under a profiler;\n"
        "               --only history runs only the two \"history kept\" loads,\n"
        "               --only graph only the Graph window's\n"
        "  --verbose    also print the summary line of every sender run\n"
        "  --markdown   also print the rows of the README's performance table\n"
        "  --cpus LIST  keep the benchmark, its servers and senders on these CPUs (e.g. 0-3,8)\n"
        "  --sender-cpus LIST  the senders on these CPUs instead\n"
        "  --rounds N   run every load N times and report the medians (the recording load at\n"
        "               least 3 times, with and without recording in turn)\n"
        "  --workers N  start the window's and the console's server with N receive workers\n");
}

// Returns -1 to run, else the exit code.
int ParseBenchOptions(int argc, char* argv[], BenchOptions& options)
{
    // The two words for --only are tested before the number, as atoi would turn them into 0, which
    // means every load. An option that lacks its value matches no branch and ends in the usage
    // text with exit code 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick")
            options.bQuick = true;
        else if (arg == "--verbose")
            options.bVerbose = true;
        else if (arg == "--markdown")
            options.bMarkdown = true;
        else if (arg == "--only" && i + 1 < argc && std::string(argv[i + 1]) == "history")
            options.nOnly = kOnlyHistory, ++i;
        else if (arg == "--only" && i + 1 < argc && std::string(argv[i + 1]) == "graph")
            options.nOnly = kOnlyGraph, ++i;
        else if (arg == "--only" && i + 1 < argc)
            options.nOnly = std::atoi(argv[++i]);
        else if (arg == "--cpus" && i + 1 < argc)
            options.pszCpus = argv[++i];
        else if (arg == "--sender-cpus" && i + 1 < argc)
            options.pszSenderCpus = argv[++i];
        else if (arg == "--rounds" && i + 1 < argc)
            options.nRounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--workers" && i + 1 < argc)
            options.nWorkers = std::max(1, std::atoi(argv[++i]));
        else {
            PrintUsage();
            return arg == "--help" ? 0 : 2;
        }
    }
    return -1;
}

// Every field of every row decoded: the layout matches every package, its fields lie within
// the 16 data bytes of the flood.
constexpr const char* kBenchLayouts = R"({"layouts": [{"fields": [
    {"name": "temp", "at": 0, "as": "i16le", "scale": 0.1, "unit": "C"},
    {"name": "state", "at": 2, "as": "u8", "names": {"0": "off", "1": "on", "2": "fault"}},
    {"name": "serial", "at": 3, "as": "text:8"},
    {"name": "raw", "at": 11, "as": "hex:4"}]}]})";

// The layouts load is compared with the same jsonl flood without them.
std::vector<std::string> PlainConsoleArgs(const BenchScenario& scenario)
{
    // The reference has to write jsonl too, else the ratio would charge the layouts with the cost
    // of the format.
    if (scenario.server == BenchServer::Layouts)
        return {"--format", "jsonl"};
    return {};
}

// A recording, a session or the layouts go to a fresh folder that is removed with
// everything in it afterwards.
BenchTiming RunWithFile(const BenchScenario& scenario)
{
    const TempDir dir("tolvane-bench");
    if (dir.Path().empty()) {
        std::perror("mkdtemp");
        // The empty timing stands for a failed run, which AllRan turns into a failing exit code.
        return {};
    }
    if (scenario.server == BenchServer::Layouts) {
        const std::string strLayouts = (dir / "layouts.json").string();
        std::FILE* pFile = std::fopen(strLayouts.c_str(), "w");
        // fclose is checked as well, since buffered text may fail to reach the file only then.
        if (pFile == nullptr || std::fputs(kBenchLayouts, pFile) < 0 || std::fclose(pFile) != 0)
            return {};
        return RunConsoleUnderLoad(scenario, {"--format", "jsonl", "--layouts", strLayouts}, kRunTimeoutMs);
    }
    if (scenario.server == BenchServer::Refusing) {
        const BenchTiming timing = RunConsoleUnderLoad(scenario, {"--allow", "127.0.0.1"},
                                                       kRunTimeoutMs, kRefusedPerSecond);
        std::printf("%s: %lld connections refused during the run\n", scenario.pszName,
                    timing.nRefused);
        return timing;
    }
    const bool bRecording = scenario.server == BenchServer::Recording;
    const std::string strFile = (dir / (bRecording ? "flood.pcap" : "flood.sqlite")).string();
    return RunConsoleUnderLoad(scenario, {bRecording ? "--record" : "--session", strFile},
                               kRunTimeoutMs);
}

// The item whose run took the median time; a failed one when any failed.
template <typename T, typename TimingOf>
T Median(std::vector<T> items, TimingOf timingOf)
{
    // One failure must not vanish behind good rounds, so it wins over the median. `timingOf` picks
    // the timing out of whatever T is.
    const auto itFailed = std::find_if(items.begin(), items.end(),
                                       [&](const T& item) { return !timingOf(item).bOk; });
    if (itFailed != items.end())
        return *itFailed;
    std::sort(items.begin(), items.end(), [&](const T& a, const T& b) {
        return timingOf(a).dSeconds < timingOf(b).dSeconds;
    });
    // Of 3 runs this is the second fastest, of 2 the slower one; `items` must not be empty.
    return items[items.size() / 2];
}

// One round of a load: the readers first, then ours.
ScenarioResult RunRound(const BenchScenario& scenario, CTolvaneUnderLoad& tolvane, bool bMemory)
{
    ScenarioResult r{scenario, {}, {}, {}, {}, {}, {}};
    // These loads ask what a file or an option costs, so the reference is the same console without
    // it, and the two loopback readers are not run.
    if (ComparedWithPlainConsole(scenario.server)) {
        r.unrecorded = RunConsoleUnderLoad(scenario, PlainConsoleArgs(scenario), kRunTimeoutMs);
        r.ours.timing = RunWithFile(scenario);
        return r;
    }
    r.reader = RunBaseline(scenario, ReaderKind::Minimal, kRunTimeoutMs);
    r.limit = RunBaseline(scenario, ReaderKind::Limit, kRunTimeoutMs);
    if (scenario.server == BenchServer::ConsoleToNull) {
        r.ours.timing = RunConsoleUnderLoad(scenario, {}, kRunTimeoutMs);
        return r;
    }
    if (scenario.server == BenchServer::Console) {
        r.ours.timing = RunConsoleUnderLoad(scenario, {}, kRunTimeoutMs);
        // The ceiling is measured with the line length our own run found, so it comes after that
        // run and only if it succeeded.
        if (r.ours.timing.bOk)
            r.pipe = RunPipeCeiling(scenario, r.ours.timing.dLineBytes, kRunTimeoutMs);
        return r;
    }
    std::vector<long long> memoryPoints;
    // Two readings let PrintMemory take the growth between them: a load of 2000000 packages is
    // read at 100000 and at its end, a quick one of 100000 at 50000 and at its end.
    if (bMemory)
        memoryPoints = {std::min(kMemoryFirstPoint, scenario.nPackages / 2), scenario.nPackages};
    r.ours = tolvane.Run(scenario, memoryPoints, kRunTimeoutMs);
    return r;
}

// Each rate is the median of the rounds; the GUI's lateness is the worst of any round, and
// the memory figures are the first round's.
ScenarioResult CombineRounds(const std::vector<ScenarioResult>& rounds)
{
    // A pointer to member lets one lambda gather any of the four reference timings across the
    // rounds. A timing that the load does not use is empty in each round, and Median hands the
    // first of them back.
    auto timingsOf = [&rounds](BenchTiming ScenarioResult::*pTiming) {
        std::vector<BenchTiming> timings;
        for (const ScenarioResult& r : rounds)
            timings.push_back(r.*pTiming);
        return Median(timings, [](const BenchTiming& timing) { return timing; });
    };
    ScenarioResult combined = rounds.front();
    combined.reader = timingsOf(&ScenarioResult::reader);
    combined.limit = timingsOf(&ScenarioResult::limit);
    combined.unrecorded = timingsOf(&ScenarioResult::unrecorded);
    combined.pipe = timingsOf(&ScenarioResult::pipe);
    std::vector<LoadResult> loads;
    for (const ScenarioResult& r : rounds) {
        loads.push_back(r.ours);
        combined.ours.dWorstLatenessMs =
            std::max(combined.ours.dWorstLatenessMs, r.ours.dWorstLatenessMs);
    }
    // Kept aside because the next assignment replaces the whole of `ours` with the median round.
    const double dWorstLatenessMs = combined.ours.dWorstLatenessMs;
    combined.ours = Median(loads, [](const LoadResult& load) { return load.timing; });
    combined.ours.dWorstLatenessMs = dWorstLatenessMs;
    // Only round 0 carries readings, so the median round may have none.
    combined.ours.memory = rounds.front().ours.memory;
    return combined;
}

ScenarioResult RunScenario(const BenchScenario& scenario, CTolvaneUnderLoad& tolvane, int nRounds,
                           bool bFirst)
{
    // A skipped load carries its reason in `strSkipped`; the report prints it, and AllRan does not
    // count it as a failure.
    if (scenario.server == BenchServer::Recording && !ConsoleCanRecord()) {
        ScenarioResult r{scenario, {}, {}, {}, {}, {}, {}};
        r.strSkipped = "tolvane --console has no --record option in this build";
        return r;
    }
    // --rounds can raise the number for these loads but not lower it beneath kRecordingRounds.
    if (ComparedWithPlainConsole(scenario.server))
        nRounds = std::max(nRounds, kRecordingRounds);
    std::vector<ScenarioResult> rounds;
    // A repeat would read the peak its predecessor left behind, so the memory is asked for in
    // round 0 alone.
    for (int i = 0; i < nRounds; ++i)
        rounds.push_back(RunRound(scenario, tolvane, bFirst && i == 0));
    return CombineRounds(rounds);
}

void PrintSenderSummaries(const ScenarioResult& r)
{
    const std::pair<const char*, const BenchTiming*> runs[] = {
        {"reader", &r.reader},
        {"limit", &r.limit},
        {"unrecorded", &r.unrecorded},
        {"tolvane", &r.ours.timing}};
    for (const auto& [pszName, pTiming] : runs) {
        if (!pTiming->strSenderSummary.empty())
            std::printf("  sender, %s: %s", pszName, pTiming->strSenderSummary.c_str());
    }
}

// The references a load needs depend on its kind: the plain console for those compared with it,
// both readers otherwise. The pipe's ceiling is not required, and an empty list passes, as after
// --only history.
bool AllRan(const std::vector<ScenarioResult>& results)
{
    return std::all_of(results.begin(), results.end(), [](const ScenarioResult& r) {
        const bool bRecording = ComparedWithPlainConsole(r.scenario.server);
        const bool bReferencesOk = bRecording ? r.unrecorded.bOk : r.reader.bOk && r.limit.bOk;
        return !r.Ran() || (r.ours.timing.bOk && bReferencesOk);
    });
}

}  // namespace

int main(int argc, char* argv[])
{
    BenchOptions options;
    if (const int nExit = ParseBenchOptions(argc, argv, options); nExit >= 0)
        return nExit;
    std::string error;
    // Both lists are applied before Qt, the servers and the senders start. The second is tried
    // only when the first was absent or accepted, so `error` tells of the one that failed.
    if ((options.pszCpus != nullptr && !PinToCpus(options.pszCpus, error))
        || (options.pszSenderCpus != nullptr && !SetSenderCpus(options.pszSenderCpus, error))) {
        std::fprintf(stderr, "tolvane-bench: %s\n", error.c_str());
        return 2;
    }
    // QApplication picks its platform plugin while it is constructed, so the default has to be in
    // the environment before that; a value set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::printf("tolvane-bench: %s; CPUs: %s, senders' CPUs: %s; programs in %s\n",
                MachineSize().c_str(),
                options.pszCpus != nullptr ? options.pszCpus : "not pinned",
                options.pszSenderCpus != nullptr ? options.pszSenderCpus : "the same",
                CChildProcess::ProgramPath("").c_str());

    CTolvaneUnderLoad tolvane;
    std::vector<ScenarioResult> results;
    const std::vector<BenchScenario> scenarios = Scenarios(options.bQuick, options.nWorkers);
    // The history and Graph constants pass although they are negative. Other values must lie
    // between 0 and the size of the table: with its 22 loads, --only 23 ends here.
    if (options.nOnly != kOnlyHistory && options.nOnly != kOnlyGraph &&
        (options.nOnly < 0 || static_cast<std::size_t>(options.nOnly) > scenarios.size())) {
        std::fprintf(stderr, "tolvane-bench: --only takes a load from 1 to %zu\n", scenarios.size());
        return 2;
    }
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        // `nOnly` counts from 1 and the index from 0: --only 3 runs scenarios[2]. The negative
        // constants become huge when cast to an unsigned type and match no index, so the table is
        // passed over.
        if (options.nOnly != 0 && static_cast<std::size_t>(options.nOnly) != i + 1)
            continue;
        std::printf("%s ...\n", scenarios[i].pszName);
        // Flushed so that the name shows before a run that may last minutes, even when the output
        // goes to a file or pipe.
        std::fflush(stdout);
        // `i == 0` is the place in the table, not the first load to run: with --only 5 no memory
        // figures are taken.
        results.push_back(RunScenario(scenarios[i], tolvane, options.nRounds, i == 0));
        if (options.bVerbose)
            PrintSenderSummaries(results.back());
    }
    if (!results.empty())
        PrintReport(results);
    bool bHistoryOk = true;
    if (options.nOnly == 0 || options.nOnly == kOnlyHistory) {
        const long long n = options.bQuick ? 20 : 1;
        // A quick run shrinks the packages to 100000 and 30000 but keeps the targets of 300000 and
        // 120000.
        for (const auto& [nBytes, nPackages, dTarget] :
             {std::tuple{16, 2000000 / n, 300000.0}, std::tuple{1000, 600000 / n, 120000.0}}) {
            const HistoryKeptResult kept = RunHistoryKept(nBytes, nPackages, dTarget);
            PrintHistoryKept(kept);
            bHistoryOk = bHistoryOk && kept.bOk;
        }
    }
    bool bGraphOk = true;
    if (options.nOnly == 0 || options.nOnly == kOnlyGraph) {
        const long long n = options.bQuick ? 20 : 1;
        bGraphOk = RunGraphWholeSession(16, 1000000 / n);
        // The call stands on the left of `&&`, so an earlier failure does not skip it.
        bGraphOk = RunGraphWholeSession(1000, 1000000 / n) && bGraphOk;
        bGraphOk = RunGraphUnderFlood(63 * (16000 / n), kRunTimeoutMs) && bGraphOk;
    }
    if (options.bMarkdown)
        PrintMarkdown(results);
    // A table row that misses its target still allows 0, as AllRan asks only whether the runs
    // completed.
    return AllRan(results) && bHistoryOk && bGraphOk ? 0 : 1;
}
