// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/BenchReport.h"

#include <algorithm>
#include <cstdio>

namespace {

// Turns finished load results into text: a table of rates, then latencies, pipe ceilings, GUI
// lateness and memory growth, and separately a Markdown table. After the rate rows, PrintReport
// passes the same list to one function per section, and each picks out the loads that have its
// figures, so a section without any prints nothing. The rates come from a timing and the load's
// package count, and the ratios depend on which reference the load is compared with. Targets are
// judged in the text alone; the results are not changed.
constexpr double kMaxLatenessMs = 50;
constexpr double kMaxMemoryGrowthMb = 5;
// The console's floods of large packages at least this share of the pipe's own ceiling.
constexpr int kPipeTargetBytes = 1000;
constexpr double kMinPipeRatio = 0.8;

const char* Verdict(bool bMet)
{
    return bMet ? "met" : "MISSED";
}

double Rate(const BenchTiming& timing, const ScenarioResult& r)
{
    return timing.PerSecond(r.scenario.nPackages);
}

// "2 000 000", as the README writes its numbers.
std::string Grouped(double dValue)
{
    // Adding 0.5 rounds a positive value to the nearest whole. Spaces go in from the right:
    // 2000000 becomes "2000 000", then "2 000 000"; stopping above 0 keeps 200000 from getting a
    // space in front.
    std::string strDigits = std::to_string(static_cast<long long>(dValue + 0.5));
    for (int i = static_cast<int>(strDigits.size()) - 3; i > 0; i -= 3)
        strDigits.insert(static_cast<std::size_t>(i), " ");
    return strDigits;
}

// Joins the target, what it is measured against and the verdict, as in ">=0.8 unrec. met". No name
// stands there when the base is the minimal reader, and a load without a target ratio gets "-".
std::string TargetText(const ScenarioResult& r)
{
    const BenchScenario& s = r.scenario;
    if (s.dTargetRatio <= 0)
        return "-";
    char szTarget[64];
    const char* pszAgainst = s.server == BenchServer::Recording ? " unrec."
                             : s.server == BenchServer::Session ? " no sess."
                             : s.server == BenchServer::Layouts ? " no layouts"
                             : s.server == BenchServer::Refusing ? " unrefused"
                             : s.bTargetToLimit                 ? " limit"
                                                                : "";
    const int n = std::snprintf(szTarget, sizeof szTarget, ">=%.3g%s %s", s.dTargetRatio, pszAgainst,
                                Verdict(r.Ran() && r.TargetRatio() >= s.dTargetRatio));
    // `n` is the length written so far, so this text starts over the terminating zero: after
    // ">=0.9 met" that is offset 9.
    if (s.dMaxP99Factor > 0)
        std::snprintf(szTarget + n, sizeof szTarget - static_cast<std::size_t>(n), ", p99 %s",
                      Verdict(r.LatencyMet()));
    return szTarget;
}

// A number of `nWidth` columns, or "-" in its place for a figure that was not measured.
std::string Cell(double dValue, int nWidth, int nDecimals)
{
    char szCell[32];
    if (dValue > 0)
        std::snprintf(szCell, sizeof szCell, "%*.*f", nWidth, nDecimals, dValue);
    else
        std::snprintf(szCell, sizeof szCell, "%*s", nWidth, "-");
    return szCell;
}

void PrintRateRow(const ScenarioResult& r)
{
    const BenchScenario& s = r.scenario;
    if (!r.Ran()) {
        std::printf("%-32s %9lld  skipped: %s\n", s.pszName, s.nPackages, r.strSkipped.c_str());
        return;
    }
    const bool bRecording = ComparedWithPlainConsole(s.server);
    const double dOurs = Rate(r.ours.timing, r);
    // The reader column holds the plain console's rate for the loads compared with it. Those ran
    // no limit reader, so the division by `dLimit` below is made only for a rate above 0.
    const double dReader = bRecording ? Rate(r.unrecorded, r) : Rate(r.reader, r);
    const double dLimit = Rate(r.limit, r);
    std::printf("%-32s %9lld %s %s %s %s %s  %-25s", s.pszName, s.nPackages, Cell(dOurs, 10, 0).c_str(),
                Cell(dReader, 10, 0).c_str(), Cell(dLimit, 10, 0).c_str(), Cell(r.Ratio(), 7, 2).c_str(),
                Cell(dLimit > 0 ? dOurs / dLimit : 0, 6, 2).c_str(), TargetText(r).c_str());
    if (s.server == BenchServer::Window)
        std::printf(" %6.1fms %6.0f%% %6.0f%%", r.ours.dWorstLatenessMs, r.ours.dGuiBusy * 100,
                    r.ours.dWorkerBusy * 100);
    std::printf("\n");
}

void PrintLatencies(const std::vector<ScenarioResult>& results)
{
    for (const ScenarioResult& r : results) {
        // A negative p99 marks a run without latency figures.
        if (!r.Ran() || r.ours.timing.nP99Us < 0)
            continue;
        std::printf("%s: latency p50/p99 tolvane %ld/%ld us, reader %ld/%ld us, limit %ld/%ld us",
                    r.scenario.pszName, r.ours.timing.nP50Us, r.ours.timing.nP99Us, r.reader.nP50Us,
                    r.reader.nP99Us, r.limit.nP50Us, r.limit.nP99Us);
        if (r.scenario.dMaxP99Factor > 0)
            std::printf(" (p99 target <= %.1fx the reader's)", r.scenario.dMaxP99Factor);
        std::printf("\n");
    }
}

// The console's loads against one writer of ready-made lines of the same size into the same
// reader: what the pipe and the reader take at most.
void PrintPipeCeilings(const std::vector<ScenarioResult>& results)
{
    for (const ScenarioResult& r : results) {
        // Only console loads whose own run succeeded get a pipe timing; for the rest `bOk` is
        // unset and no line appears.
        if (!r.Ran() || !r.pipe.bOk)
            continue;
        const double dPipe = Rate(r.pipe, r);
        std::printf("%s: the pipe's own ceiling for lines of %.0f bytes %.0f/s, tolvane at %.2f of it",
                    r.scenario.pszName, r.pipe.dLineBytes, dPipe,
                    dPipe > 0 ? Rate(r.ours.timing, r) / dPipe : 0);
        // The target applies from 1000 data bytes up: against a ceiling of 500000/s the console
        // has to reach 400000/s. Smaller packages get the ratio without a verdict.
        if (r.scenario.nDataBytes >= kPipeTargetBytes)
            std::printf(" (target >= %.1f: %s)", kMinPipeRatio,
                        Verdict(Rate(r.ours.timing, r) >= kMinPipeRatio * dPipe));
        std::printf("\n");
    }
}

void PrintLateness(const std::vector<ScenarioResult>& results)
{
    // -1 means that no flood of the window was run, as a measured lateness of 0 still deserves its
    // line. Round trips are left out because they are not floods.
    double dWorst = -1;
    for (const ScenarioResult& r : results) {
        if (r.Ran() && r.scenario.server == BenchServer::Window && !r.scenario.bResponse)
            dWorst = std::max(dWorst, r.ours.dWorstLatenessMs);
    }
    if (dWorst >= 0)
        std::printf("worst lateness of a 10 ms GUI timer under the floods: %.1f ms "
                    "(target < %.0f ms: %s)\n",
                    dWorst, kMaxLatenessMs, Verdict(dWorst < kMaxLatenessMs));
}

void PrintMemory(const std::vector<ScenarioResult>& results)
{
    const auto it = std::find_if(results.begin(), results.end(),
                                 [](const ScenarioResult& r) { return r.ours.memory.size() == 2; });
    if (it == results.end())
        return;
    const std::vector<MemoryPoint>& memory = it->ours.memory;
    for (const MemoryPoint& point : memory)
        std::printf("resident memory after %8lld packages: peak (VmHWM) %6.1f MB, "
                    "now (VmRSS) %6.1f MB\n",
                    point.nPackages, point.nHwmKb / 1024.0, point.nRssKb / 1024.0);
    // The peak is compared, not the current size: 81920 kB and then 84992 kB are 3.0 MB of growth,
    // within the target of 5.
    const double dGrowthMb = (memory[1].nHwmKb - memory[0].nHwmKb) / 1024.0;
    std::printf("peak growth from %lld to %lld packages: %.1f MB (target <= %.0f MB: %s)\n",
                memory[0].nPackages, memory[1].nPackages, dGrowthMb, kMaxMemoryGrowthMb,
                Verdict(dGrowthMb <= kMaxMemoryGrowthMb));
}

}  // namespace

// Gives 0 when the reference has no rate, which cannot meet a target above 0.
double ScenarioResult::Ratio() const
{
    const BenchTiming& reference = ComparedWithPlainConsole(scenario.server) ? unrecorded : reader;
    const double dReference = reference.PerSecond(scenario.nPackages);
    return dReference > 0 ? ours.timing.PerSecond(scenario.nPackages) / dReference : 0;
}

// The /reader column shows Ratio; this is the figure held against the target, and it takes the
// limit reader as its base when the load says so.
double ScenarioResult::TargetRatio() const
{
    const double dLimit = limit.PerSecond(scenario.nPackages);
    if (!scenario.bTargetToLimit)
        return Ratio();
    return dLimit > 0 ? ours.timing.PerSecond(scenario.nPackages) / dLimit : 0;
}

// Without a factor there is nothing to miss. With a factor of 1.5 and a reader p99 of 40 us ours
// may reach 60 us; a negative figure on either side fails.
bool ScenarioResult::LatencyMet() const
{
    return scenario.dMaxP99Factor <= 0
           || (ours.timing.nP99Us >= 0 && reader.nP99Us >= 0
               && ours.timing.nP99Us <= scenario.dMaxP99Factor * reader.nP99Us);
}

void PrintReport(const std::vector<ScenarioResult>& results)
{
    std::printf("\n%-32s %9s %10s %10s %10s %7s %6s  %-25s %8s %7s %7s\n", "load", "packages",
                "tolvane/s", "reader/s", "limit/s", "/reader", "/limit", "target", "GUI late", "GUI cpu",
                "worker");
    bool bRecording = false;
    for (const ScenarioResult& r : results) {
        PrintRateRow(r);
        bRecording = bRecording || ComparedWithPlainConsole(r.scenario.server);
    }
    if (bRecording)
        std::printf("(reader/s of the recording, session and layouts loads: the same console flood "
                    "without the file, "
                    "median of %d runs each)\n", kRecordingRounds);
    std::printf("\n");
    PrintLatencies(results);
    PrintPipeCeilings(results);
    PrintLateness(results);
    PrintMemory(results);
}

// Skipped loads are left out. Loads compared with the plain console show "-" for both readers, and
// what their ratio refers to stands behind the number, as in "0.95 of unrecorded".
void PrintMarkdown(const std::vector<ScenarioResult>& results)
{
    std::printf("\n| load | packages | Tolvane/s | minimal reader/s | limit reader/s "
                "| Tolvane / reader | target |\n"
                "|------|---------:|----------:|-----------------:|---------------:"
                "|-----------------:|--------|\n");
    for (const ScenarioResult& r : results) {
        if (!r.Ran())
            continue;
        const bool bRecording = ComparedWithPlainConsole(r.scenario.server);
        std::string strTarget = TargetText(r);
        // The measured p99 figures follow the verdict in the same cell, as this table has no
        // latency lines of its own.
        if (r.scenario.dMaxP99Factor > 0)
            strTarget += "; p99 " + std::to_string(r.ours.timing.nP99Us) + " us, reader "
                         + std::to_string(r.reader.nP99Us) + " us";
        std::printf("| %s | %s | %s | %s | %s | %.2f%s | %s |\n", r.scenario.pszName,
                    Grouped(static_cast<double>(r.scenario.nPackages)).c_str(),
                    Grouped(Rate(r.ours.timing, r)).c_str(),
                    bRecording ? "-" : Grouped(Rate(r.reader, r)).c_str(),
                    bRecording ? "-" : Grouped(Rate(r.limit, r)).c_str(), r.Ratio(),
                    !bRecording ? ""
                    : r.scenario.server == BenchServer::Recording ? " of unrecorded"
                    : r.scenario.server == BenchServer::Layouts   ? " of no layouts"
                    : r.scenario.server == BenchServer::Refusing  ? " of unrefused"
                                                                  : " of no session",
                    strTarget.c_str());
    }
}
