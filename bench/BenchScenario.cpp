// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/BenchScenario.h"

#include <cstdio>

namespace {

// Packages per write in a flood, so that the sender is not what a flood measures.
constexpr int kFloodBatch = 64;

}  // namespace

const char* SenderProgram(const BenchScenario& scenario)
{
    return scenario.bVaryData ? "tolvane-blast" : "tolvane-send";
}

std::vector<std::string> SenderArgs(const BenchScenario& scenario, std::uint16_t nPort)
{
    // A client that waits for each response can have only one package under way.
    const int nBatch = scenario.bResponse || scenario.bOnePerSend ? 1 : kFloodBatch;
    // The division rounds down, so nPackages must be a multiple of nClients: 1000 packages over 3
    // clients send 999, and a reader waiting for 1000 never gets there.
    std::vector<std::string> args{"--port", std::to_string(nPort),
                                  "--clients", std::to_string(scenario.nClients),
                                  "--count", std::to_string(scenario.nPackages / scenario.nClients),
                                  "--size", std::to_string(scenario.nDataBytes),
                                  "--batch", std::to_string(nBatch)};
    // tolvane-blast accepts only the five options above and rejects any other.
    if (scenario.bVaryData)
        return args;
    args.insert(args.end(), {"--host", "127.0.0.1", "--print-start"});
    if (scenario.bResponse)
        args.push_back("--wait-response");
    return args;
}

void BenchTiming::ReadLatencies()
{
    const std::size_t nAt = strSenderSummary.find("latency median:");
    // Both numbers must parse: sscanf may store the first and then fail on the second, so a
    // partial match puts both back to -1.
    if (nAt == std::string::npos
        || std::sscanf(strSenderSummary.c_str() + nAt, "latency median: %ld us, p99: %ld us", &nP50Us,
                       &nP99Us) != 2)
        nP50Us = nP99Us = -1;
}
