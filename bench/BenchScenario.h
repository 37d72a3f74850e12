#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One load: how many clients send how many packages of what size, and whether each client
// waits for the 10-byte response to every package before it sends the next.
struct BenchScenario {
    const char* pszName = "";
    int nClients = 1;
    int nDataBytes = 16;
    long long nPackages = 0;  // over all clients
    bool bResponse = false;
    double dTargetRatio = 0;  // 0: no target
};

// The command line of tolvane-send for `scenario` against 127.0.0.1:`nPort`.
std::vector<std::string> SenderArgs(const BenchScenario& scenario, std::uint16_t nPort);

// The time from the sender's start to the moment the last package was taken in.
struct BenchTiming {
    bool bOk = false;
    double dSeconds = 0;
    std::string strSenderSummary;
    double PerSecond(long long nPackages) const { return dSeconds > 0 ? nPackages / dSeconds : 0; }
};
