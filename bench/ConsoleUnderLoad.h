// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <vector>

#include "bench/BenchScenario.h"

// Whether this build's `tolvane --console` takes --record, as its help says.
bool ConsoleCanRecord();

// `tolvane --console` as a user runs it behind a pipe: started on a free port, loaded with
// `scenario`, its row lines read from its standard output as they come and its standard error
// drained. Timed from the sender's first byte until the last row line was read. For
// ConsoleToNull its standard output goes to /dev/null instead, and the run is timed until the
// clients' "left" lines on its standard error have counted every package: the console's one
// writer writes such a line after the client's rows. `extraArgs`
// go on the console's command line (--record FILE, --session FILE, --allow LIST). With
// `nRefusedPerSecond`, connections from 127.0.0.9 come at that rate meanwhile, from before
// the sender starts until the last row is in.
BenchTiming RunConsoleUnderLoad(const BenchScenario& scenario,
                                const std::vector<std::string>& extraArgs, int nTimeoutMs,
                                int nRefusedPerSecond = 0);

// The pipe's own ceiling for `scenario`: as many ready-made lines of `dLineBytes` bytes as it
// has packages, written by one writer as fast as the pipe takes them into the same reader.
// Timed from the first bytes read until the last line was read.
BenchTiming RunPipeCeiling(const BenchScenario& scenario, double dLineBytes, int nTimeoutMs);
