#pragma once

#include "bench/BenchScenario.h"

// Loads the minimal reader (or, with responses, the minimal responder) with `scenario`.
BenchTiming RunBaseline(const BenchScenario& scenario, int nTimeoutMs);
