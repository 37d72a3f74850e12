// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "bench/BaselineServer.h"
#include "bench/BenchScenario.h"

// Loads a reader of `kind` (a responder when the scenario asks for responses) with `scenario`.
BenchTiming RunBaseline(const BenchScenario& scenario, ReaderKind kind, int nTimeoutMs);
