// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/GraphBench.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/TolvaneUnderLoad.h"
#include "protocol/PackageHeader.h"
#include "protocol/PackageRecord.h"
#include "session/SessionStore.h"
#include "tests/support/TempDir.h"
#include "ui/GraphDlg.h"
#include "ui/GraphView.h"

namespace {

// Times the Graph window in two ways and holds the results against the targets below. One run
// writes a session file, opens it in a dialog and times each change of range through Seconds,
// which waits for the counting and the repaint. The other sends the same flood through the main
// window with the Graph closed and open in turn, and compares throughput and GUI lateness. Both
// print one line and return whether the targets were met.
constexpr double kWholeTargetS = 1.0;
constexpr double kStepTargetS = 0.3;
constexpr double kFloodRatio = 0.9;
constexpr double kLatenessTargetMs = 50;
constexpr std::int64_t kStartUs = 1766300000000000;

// 63 connections taking turns over ten minutes.
bool WriteSession(const std::string& path, int nDataBytes, long long nPackages)
{
    SessionStore store;
    if (!store.Start(path))
        return false;
    for (std::uint64_t c = 1; c <= 63; ++c)
        store.Opened(c, PackageSender{0x7F000001, static_cast<std::uint16_t>(40000 + c)}, kStartUs);
    std::vector<unsigned char> bytes(kHeaderSize + static_cast<std::size_t>(nDataBytes));
    PackageHeader header;
    header.dataLength = static_cast<std::uint16_t>(nDataBytes);
    EncodePackageHeader(header, bytes.data());
    // Ten minutes in microseconds shared among the packages: 1000000 packages lie 600 us apart.
    // nPackages must be above zero. Beyond 600 million the quotient would be 0, and the floor of 1
    // keeps the arrival times rising.
    const std::int64_t nStepUs = std::max<std::int64_t>(600LL * 1000000 / nPackages, 1);
    for (long long n = 0; n < nPackages; ++n) {
        // processEvents returns at once when nothing is pending, so this polls the queue while
        // keeping Qt's events moving.
        while (store.QueueHalfFull())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        PackageRecord record;
        // Yields 1 to 63, the ids opened above.
        record.nConnection = static_cast<std::uint64_t>(n % 63 + 1);
        record.nArrivalUs = kStartUs + n * nStepUs;
        record.pBytes = bytes.data();
        store.Package(record);
    }
    return store.Stop();
}

// Runs `step`, then turns the event loop until the graph has finished counting. WaitForMoreEvents
// sleeps between events, so IsCounting is looked at again only after one has arrived. The closing
// repaint draws at once, where update() would merely schedule it and leave the drawing out of the
// time.
template <typename Step>
double Seconds(CGraphDlg& graph, Step step)
{
    QElapsedTimer elapsed;
    elapsed.start();
    step();
    while (graph.IsCounting())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    graph.View().viewport()->repaint();
    return static_cast<double>(elapsed.nsecsElapsed()) / 1e9;
}

}  // namespace

bool RunGraphWholeSession(int nDataBytes, long long nPackages)
{
    const TempDir dir("tolvane-bench");
    const std::string path = (dir / "graph.sqlite").string();
    if (dir.Path().empty() || !WriteSession(path, nDataBytes, nPackages)) {
        std::printf("graph, %d B: the session could not be written\n", nDataBytes);
        return false;
    }
    CGraphDlg graph;
    graph.resize(1000, 560);
    graph.show();
    // Handles the events of showing the window now, so that they are not charged to the first
    // measurement.
    QCoreApplication::processEvents();
    // The order matters: opening shows the newest minute, ResetZoom then widens to the whole
    // session, and the zoom steps start from there. The opening time is reported but has no
    // target.
    const double dOpen = Seconds(graph, [&] { graph.OpenSession(QString::fromStdString(path)); });
    const double dWhole = Seconds(graph, [&] { graph.ResetZoom(); });
    // Counted before the zoom steps, while the lines still hold the whole session.
    const int nPoints = [&] {
        int n = 0;
        for (const auto& [nConnection, line] : graph.Lines())
            n += static_cast<int>(line.size());
        return n;
    }();
    double dWorstZoom = 0;
    for (int i = 0; i < 10; ++i) {
        const double dMiddle = (graph.View().FromMs() + graph.View().ToMs()) / 2;
        dWorstZoom = std::max(dWorstZoom, Seconds(graph, [&] { graph.View().ZoomAround(dMiddle, 0.8); }));
    }
    double dWorstPan = 0;
    for (int i = 0; i < 5; ++i) {
        // A third of the span in view, so two thirds of the old range stay visible after each
        // step. Five steps go back by one and two thirds spans.
        const std::int64_t nShift = (graph.ToUs() - graph.FromUs()) / 3;
        dWorstPan = std::max(dWorstPan, Seconds(graph, [&] {
            graph.ShowRange(graph.FromUs() - nShift, graph.ToUs() - nShift);
        }));
    }
    const bool bMet = dWhole <= kWholeTargetS && dWorstZoom <= kStepTargetS && dWorstPan <= kStepTargetS;
    std::printf("graph, %d B, %lld packages, 63 connections: open (newest minute) %.3f s, whole session "
                "%.3f s (%d buckets), slowest zoom step %.3f s, slowest pan step %.3f s "
                "(targets <= %.1f s and <= %.1f s: %s)\n",
                nDataBytes, nPackages, dOpen, dWhole, nPoints, dWorstZoom, dWorstPan, kWholeTargetS,
                kStepTargetS, bMet ? "met" : "MISSED");
    return bMet;
}

bool RunGraphUnderFlood(long long nPackages, int nTimeoutMs)
{
    const TempDir dir("tolvane-bench");
    CTolvaneUnderLoad tolvane;
    if (dir.Path().empty() || !tolvane.KeepSession((dir / "flood.sqlite").string()))
        return false;
    BenchScenario scenario{"63 clients, 16 B, session", BenchServer::Window, 63, 16, nPackages};
    std::vector<double> closed, open;
    double dWorstClosedMs = 0;
    double dWorstOpenMs = 0;
    bool bOk = true;
    for (int nRound = 0; nRound < 3; ++nRound) {
        // Closed and open alternate within each round, so that a slow drift of the machine's speed
        // falls on both alike.
        for (bool bGraph : {false, true}) {
            tolvane.ShowGraph(bGraph);
            const LoadResult result = tolvane.Run(scenario, {}, nTimeoutMs);
            // A failed run does not end the rounds: closed and open each get their three entries,
            // which the index 1 below relies on.
            bOk = bOk && result.timing.bOk;
            (bGraph ? open : closed).push_back(result.timing.PerSecond(nPackages));
            double& dWorst = bGraph ? dWorstOpenMs : dWorstClosedMs;
            dWorst = std::max(dWorst, result.dWorstLatenessMs);
        }
    }
    tolvane.ShowGraph(false);
    // After sorting, element 1 of three is the median, so one stray run does not decide the ratio.
    // Medians of 100 closed and 95 open give 0.95, which passes 0.9. Lateness is judged by its
    // worst value instead.
    std::sort(closed.begin(), closed.end());
    std::sort(open.begin(), open.end());
    // A closed median of zero gives the ratio 0, which counts as missed.
    const double dRatio = closed[1] > 0 ? open[1] / closed[1] : 0;
    const bool bMet = bOk && dRatio >= kFloodRatio && dWorstOpenMs < kLatenessTargetMs;
    std::printf("graph following a flood, 63 clients, 16 B, session kept: %.0f packages/s with the "
                "Graph closed, %.0f open (%.2f, target >= %.1f); GUI lateness worst %.1f ms closed, "
                "%.1f ms open (target < %.0f ms): %s\n",
                closed[1], open[1], dRatio, kFloodRatio, dWorstClosedMs, dWorstOpenMs, kLatenessTargetMs,
                bMet ? "met" : "MISSED");
    return bMet;
}
