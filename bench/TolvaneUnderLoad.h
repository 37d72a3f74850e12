// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchScenario.h"

class CTolvaneDlg;
class CPackageTable;
class QEventLoop;

struct MemoryPoint {
    long long nPackages = 0;
    long nHwmKb = -1;
    long nRssKb = -1;
};

struct LoadResult {
    BenchTiming timing;
    double dWorstLatenessMs = 0;
    // Share of the time from the first row to the last that the GUI thread and the worker
    // spent on a core.
    double dGuiBusy = 0;
    double dWorkerBusy = 0;
    std::vector<MemoryPoint> memory;
};

// The program's own server path, as a user runs it: the main dialog shown (offscreen), its
// port field set, its start button clicked, and the rows counted as the table takes them in.
class CTolvaneUnderLoad {
public:
    using Clock = std::chrono::steady_clock;

    CTolvaneUnderLoad();
    ~CTolvaneUnderLoad();

    // Runs one load; reads the memory figures when the table has taken in each of
    // `memoryPoints` packages.
    LoadResult Run(const BenchScenario& scenario, const std::vector<long long>& memoryPoints,
                   int nTimeoutMs);
    // Keeps the runs' session in `path`, as the program does by default.
    bool KeepSession(const std::string& path);
    // Opens the Graph window (following) or closes it.
    void ShowGraph(bool bShow);

private:
    // What the row counter looks at while a load runs.
    struct ActiveLoad {
        long long nFirstRow = 0;
        long long nLastRow = 0;
        std::vector<long long> memoryPoints;
        std::vector<MemoryPoint> memory;
        Clock::time_point tDone;
        QEventLoop* pLoop = nullptr;
        // Read when the first row is taken in: the connections are made by then (with the
        // server's backlog of one, 63 of them take seconds), and the sending has begun.
        std::map<int, double> cpuAtFirstRow;
        Clock::time_point tFirstRow;
        std::map<int, double> cpuAtLastRow;
    };

    bool StartServer(std::uint16_t nPort, bool bResponse);
    bool StopServer();
    void OnRowsTakenIn(int nRows);
    void CheckLastRow(const BenchScenario& scenario) const;
    void MeasureBusy(const std::map<int, double>& threadsBefore, const ActiveLoad& active,
                     LoadResult& result) const;

    std::unique_ptr<CTolvaneDlg> m_pDlg;
    const int m_nGuiThread;
    CPackageTable* m_pTable = nullptr;
    long long m_nRowsApplied = 0;
    ActiveLoad* m_pActive = nullptr;
};
