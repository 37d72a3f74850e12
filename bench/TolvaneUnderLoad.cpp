// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/TolvaneUnderLoad.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>

#include "bench/ChildProcess.h"
#include "bench/GuiTimerProbe.h"
#include "bench/LoopbackPort.h"
#include "bench/ProcStatus.h"
#include "bench/ThreadCpu.h"
#include "server/WindowOps.h"
#include "ui/GraphDlg.h"
#include "ui/PackageTable.h"
#include "ui/TolvaneDlg.h"

namespace {

// Turns the event loop until `isDone` holds or `nTimeoutMs` passes; returns `isDone()`.
template <typename Predicate>
bool ProcessEventsUntil(Predicate isDone, int nTimeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!isDone() && elapsed.elapsed() < nTimeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return isDone();
}

}  // namespace

// The constructing thread is remembered as the GUI thread, so the object has to be made there.
CTolvaneUnderLoad::CTolvaneUnderLoad()
    : m_pDlg(std::make_unique<CTolvaneDlg>()), m_nGuiThread(CurrentThreadId())
{
    m_pDlg->show();
    m_pTable = static_cast<CPackageTable*>(m_pDlg->GetDlgItem(IDC_LIST_PACKAGES));
    // Counts every row the table took in, also those that the row cap dropped within a batch.
    QObject::connect(&m_pTable->Model(), &CPackageTableModel::RowsTakenIn,
                     [this](int nRows) { OnRowsTakenIn(nRows); });
}

CTolvaneUnderLoad::~CTolvaneUnderLoad() = default;

LoadResult CTolvaneUnderLoad::Run(const BenchScenario& scenario,
                                  const std::vector<long long>& memoryPoints, int nTimeoutMs)
{
    LoadResult result;
    // Taken before the server starts, so that MeasureBusy can tell the threads added later from
    // those already there.
    const std::map<int, double> threadsBefore = ThreadCpuSeconds();
    const std::uint16_t nPort = FindFreePort();
    m_pDlg->SetWorkerCount(scenario.nWorkers);
    if (!StartServer(nPort, scenario.bResponse))
        return result;

    QEventLoop loop;
    // m_nRowsApplied keeps counting from run to run, so the goal is relative: after 5000 earlier
    // rows, a run of 1000 packages is done at 6000.
    ActiveLoad active{m_nRowsApplied, m_nRowsApplied + scenario.nPackages, memoryPoints, {}, {}, &loop,
                      {}, {}, {}};
    CChildProcess sender;
    QTimer watch;
    // Only a failed sender ends the loop early. After a successful one, rows may still be on their
    // way to the table.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (sender.HasEnded() && !sender.Succeeded())
            loop.quit();
    });
    // With the loop as context object, the shot is dropped if the loop is destroyed before it
    // fires.
    QTimer::singleShot(nTimeoutMs, &loop, &QEventLoop::quit);
    CGuiTimerProbe probe;

    // Set before the sender starts so that the first batch is seen, and cleared after the loop
    // because `active` lives on this stack.
    m_pActive = &active;
    sender.Start(SenderProgram(scenario), SenderArgs(scenario, nPort));
    probe.Start();
    watch.start(5);
    loop.exec();
    probe.Stop();
    watch.stop();
    m_pActive = nullptr;

    result.timing.bOk = m_nRowsApplied >= active.nLastRow;
    result.dWorstLatenessMs = probe.WorstLatenessMs();
    result.memory = active.memory;
    // The last row can arrive before the sender has exited, and its output and exit state are
    // needed below.
    ProcessEventsUntil([&] { return sender.HasEnded(); }, nTimeoutMs);
    result.timing.dSeconds =
        std::chrono::duration<double>(active.tDone - sender.FirstByteTime()).count();
    MeasureBusy(threadsBefore, active, result);
    result.timing.strSenderSummary = sender.Output();
    result.timing.ReadLatencies();
    if (!result.timing.bOk || !sender.Succeeded())
        std::fprintf(stderr, "tolvane %s: %lld of %lld rows; sender: %s\n", scenario.pszName,
                     m_nRowsApplied - active.nFirstRow, scenario.nPackages, sender.Output().c_str());
    else
        CheckLastRow(scenario);
    result.timing.bOk = result.timing.bOk && sender.Succeeded() && StopServer();
    return result;
}

bool CTolvaneUnderLoad::KeepSession(const std::string& path)
{
    const QString strError = m_pDlg->StartSession(QString::fromStdString(path), 0);
    if (!strError.isEmpty())
        std::fprintf(stderr, "the session could not be kept: %s\n", qPrintable(strError));
    return strError.isEmpty();
}

void CTolvaneUnderLoad::ShowGraph(bool bShow)
{
    if (bShow) {
        m_pDlg->ShowGraph();
        return;
    }
    if (CGraphDlg* pGraph = m_pDlg->GraphWindow()) {
        pGraph->close();
        ProcessEventsUntil([this] { return m_pDlg->GraphWindow() == nullptr; }, 5000);
    }
}

// The worker is the thread that the start of the server added.
void CTolvaneUnderLoad::MeasureBusy(const std::map<int, double>& threadsBefore,
                                    const ActiveLoad& active, LoadResult& result) const
{
    // If the last row never came, tDone is still the clock's epoch and the difference is negative,
    // so the shares are left alone.
    const double dSeconds = std::chrono::duration<double>(active.tDone - active.tFirstRow).count();
    if (active.cpuAtFirstRow.empty() || dSeconds <= 0)
        return;
    for (const auto& [nTid, dCpu] : active.cpuAtLastRow) {
        const auto itFirst = active.cpuAtFirstRow.find(nTid);
        // A thread missing from the first snapshot started later, so all its time counts. A thread
        // going from 0.5 to 2 CPU seconds within 3 s is 0.5 busy; the shares of several workers
        // add up and can pass 1.
        const double dFirst = itFirst != active.cpuAtFirstRow.end() ? itFirst->second : 0;
        const double dBusy = (dCpu - dFirst) / dSeconds;
        if (nTid == m_nGuiThread)
            result.dGuiBusy = dBusy;
        else if (threadsBefore.count(nTid) == 0)
            result.dWorkerBusy += dBusy;
    }
}

void CTolvaneUnderLoad::OnRowsTakenIn(int nRows)
{
    m_nRowsApplied += nRows;
    if (m_pActive == nullptr)
        return;
    // The empty map marks the first batch of a run. Measuring starts once that batch is in, which
    // leaves out connecting and start-up.
    if (m_pActive->cpuAtFirstRow.empty()) {
        m_pActive->cpuAtFirstRow = ThreadCpuSeconds();
        m_pActive->tFirstRow = Clock::now();
    }
    const long long nTaken = m_nRowsApplied - m_pActive->nFirstRow;
    std::vector<long long>& points = m_pActive->memoryPoints;
    // The points must be in ascending order. One batch can pass several: with points 1000 and 5000
    // and 6000 rows taken in, both are recorded now.
    while (!points.empty() && nTaken >= points.front()) {
        m_pActive->memory.push_back({points.front(), ReadProcStatusKb("VmHWM"), ReadProcStatusKb("VmRSS")});
        points.erase(points.begin());
    }
    // tDone still at its default means the end has not been recorded, so a later batch cannot move
    // it.
    if (m_nRowsApplied >= m_pActive->nLastRow && m_pActive->tDone == Clock::time_point()) {
        m_pActive->tDone = Clock::now();
        m_pActive->cpuAtLastRow = ThreadCpuSeconds();
        m_pActive->pLoop->quit();
    }
}

bool CTolvaneUnderLoad::StartServer(std::uint16_t nPort, bool bResponse)
{
    auto* pPort = static_cast<QLineEdit*>(m_pDlg->GetDlgItem(IDC_EDIT_PORT));
    static_cast<QCheckBox*>(m_pDlg->GetDlgItem(IDC_CHECK_RESPONSE))->setChecked(bResponse);
    pPort->setText(QString::number(nPort));
    m_pDlg->OnBnClickedServer();
    // The dialog disables the port field while the server runs, so a field still enabled after the
    // click means that the start failed.
    if (pPort->isEnabled()) {
        std::fprintf(stderr, "the server did not start on port %u\n", nPort);
        return false;
    }
    return true;
}

// The port field is enabled again once the worker has ended and the dialog is idle.
bool CTolvaneUnderLoad::StopServer()
{
    // The same button starts and stops the server, so this must be called only while it runs.
    m_pDlg->OnBnClickedServer();
    const QWidget* pPort = m_pDlg->GetDlgItem(IDC_EDIT_PORT);
    if (!ProcessEventsUntil([pPort] { return pPort->isEnabled(); }, 15000)) {
        std::fprintf(stderr, "the server did not stop\n");
        return false;
    }
    return true;
}

// With one client the newest row's index is the number of packages: nothing was dropped.
void CTolvaneUnderLoad::CheckLastRow(const BenchScenario& scenario) const
{
    const CPackageTableModel& model = m_pTable->Model();
    // An empty table gives an empty string, which differs from any number and is reported too. The
    // check only prints and leaves the result as it is.
    const QString strLast = model.rowCount() > 0 ? model.Cell(model.rowCount() - 1, 0) : QString();
    if (scenario.nClients == 1 && strLast != QString::number(scenario.nPackages))
        std::fprintf(stderr, "tolvane %s: the last row shows index %s, not %lld\n", scenario.pszName,
                     qPrintable(strLast), scenario.nPackages);
}
