// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What takes the load: the main dialog in this process, `tolvane --console` with its standard
// output read by this process, the console with its standard output on /dev/null, the console
// recording what arrives to a file, the console keeping its session in a file, the console
// with layouts, or the console with an allow-list that refuses a steady flood of other
// connections meanwhile.
enum class BenchServer { Window, Console, ConsoleToNull, Recording, Session, Layouts, Refusing };

// The loads that are compared with the same console flood without their file (or refusals).
inline bool ComparedWithPlainConsole(BenchServer server)
{
    return server == BenchServer::Recording || server == BenchServer::Session ||
           server == BenchServer::Layouts || server == BenchServer::Refusing;
}

// The refused connections a second of the Refusing load.
inline constexpr int kRefusedPerSecond = 1000;

// One load: how many clients send how many packages of what size, and whether each client
// waits for the 10-byte response to every package before it sends the next.
struct BenchScenario {
    const char* pszName = "";
    BenchServer server = BenchServer::Window;
    int nClients = 1;
    int nDataBytes = 16;
    long long nPackages = 0;  // over all clients
    bool bVaryData = false;   // data different in every package
    bool bResponse = false;
    // To the minimal reader; for Recording, to the same flood without recording. 0: none.
    double dTargetRatio = 0;
    // Round trips: the 99th percentile latency at most this many times the reader's. 0: none.
    double dMaxP99Factor = 0;
    // A flood written one package per send (the sender's TCP_NODELAY on), not 64 per write.
    bool bOnePerSend = false;
    // The target is set against the limit reader instead of the minimal reader.
    bool bTargetToLimit = false;
    // Receive workers that ours is started with; 0: its default.
    int nWorkers = 0;
};

// The console's rate swings by a third from one run to the next here, so a recording is
// compared with its unrecorded flood over at least this many rounds, taken in turn, by the
// medians.
inline constexpr int kRecordingRounds = 3;

// The program that loads a server with `scenario`, and its command line against
// 127.0.0.1:`nPort`: tolvane-send, or tolvane-blast when the data must differ per package.
const char* SenderProgram(const BenchScenario& scenario);
std::vector<std::string> SenderArgs(const BenchScenario& scenario, std::uint16_t nPort);

// The time from the sender's first byte to the moment the last package was taken in.
struct BenchTiming {
    bool bOk = false;
    double dSeconds = 0;
    std::string strSenderSummary;
    // Round-trip latencies from the sender's summary; -1 when it has none.
    long nP50Us = -1;
    long nP99Us = -1;
    double dLineBytes = 0;  // console loads: the mean size of a row's line, its break included
    long long nRefused = 0;  // connections refused by the allow-list meanwhile
    double PerSecond(long long nPackages) const { return dSeconds > 0 ? nPackages / dSeconds : 0; }
    void ReadLatencies();
};
