// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <vector>

#include "bench/BenchScenario.h"
#include "bench/TolvaneUnderLoad.h"

// Everything one load measured.
struct ScenarioResult {
    BenchScenario scenario;
    BenchTiming reader;      // the minimal reader
    BenchTiming limit;       // the limit reader
    LoadResult ours;         // console loads fill only its timing
    BenchTiming unrecorded;  // Recording: the same flood without recording
    BenchTiming pipe;        // Console: the pipe's own ceiling for its row lines
    std::string strSkipped;  // why the load did not run; empty when it ran

    bool Ran() const { return strSkipped.empty(); }
    // Our rate over the rate the target is set against.
    double Ratio() const;
    // Our rate over the rate of the reader that the target names.
    double TargetRatio() const;
    // Round trips: our 99th percentile latency within its bound of the reader's.
    bool LatencyMet() const;
};

// The table of rates and the lines under it, as a terminal shows them.
void PrintReport(const std::vector<ScenarioResult>& results);
// The rows of the README's performance table.
void PrintMarkdown(const std::vector<ScenarioResult>& results);
