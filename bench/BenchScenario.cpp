#include "bench/BenchScenario.h"

std::vector<std::string> SenderArgs(const BenchScenario& scenario, std::uint16_t nPort)
{
    std::vector<std::string> args{"--host", "127.0.0.1", "--port", std::to_string(nPort),
                                  "--clients", std::to_string(scenario.nClients),
                                  "--count", std::to_string(scenario.nPackages / scenario.nClients),
                                  "--size", std::to_string(scenario.nDataBytes), "--print-start"};
    if (scenario.bResponse)
        args.push_back("--wait-response");
    return args;
}
