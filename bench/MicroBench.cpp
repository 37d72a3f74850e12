// SPDX-License-Identifier: GPL-3.0-or-later
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QString>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "protocol/PackageHeader.h"
#include "protocol/PackageRecord.h"
#include "protocol/ResponseRules.h"
#include "protocol/RowTexts.h"
#include "protocol/StreamTable.h"
#include "tests/support/TestPackages.h"
#include "ui/CellWidthMeter.h"
#include "ui/PackageTable.h"
#include "ui/QtWindowOps.h"

namespace {

// A package as the worker holds it in `buf`: the header, then `nDataBytes` data bytes.
std::vector<unsigned char> PackageInBuf(int nDataBytes)
{
    std::vector<unsigned char> data(static_cast<std::size_t>(nDataBytes));
    for (int i = 0; i < nDataBytes; ++i)
        data[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 37);
    std::vector<unsigned char> buf = MakePackage(7, "bench-tag", 100, 42, data);
    buf.resize(kBufSize);
    return buf;
}

void BM_RenderRow(benchmark::State& state)
{
    const auto buf = PackageInBuf(static_cast<int>(state.range(0)));
    const PackageHeader header = DecodePackageHeader(buf.data());
    wchar_t pTempBuf[kTextBufSize];
    int nPackageIndex = 0;
    for (auto _ : state) {
        ++nPackageIndex;
        for (int nColumn = 0; nColumn < kColumnCount; ++nColumn)
            benchmark::DoNotOptimize(
                RenderPackageCell(pTempBuf, nColumn, nPackageIndex, header, buf.data() + kHeaderSize));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderRow)->Arg(16)->Arg(1000);

// The package-number check per package: one stream counting 1 to 100 (Arg 1), or 64 streams
// of a connection taking turns (Arg 64), so that their transfers are followed too. The
// headers lie one after the other, as in a receive.
void BM_CheckPackage(benchmark::State& state)
{
    const int nStreams = static_cast<int>(state.range(0));
    std::vector<unsigned char> headers;
    for (int nCurrent = 1; nCurrent <= 100; ++nCurrent) {
        for (int i = 0; i < nStreams; ++i) {
            const auto bytes = MakePackage(7, "stream " + std::to_string(i), 100,
                                           static_cast<std::uint16_t>(nCurrent), {});
            headers.insert(headers.end(), bytes.begin(), bytes.end());
        }
    }
    StreamTable table;
    std::size_t nAt = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.Check(headers.data() + nAt));
        nAt += kHeaderSize;
        if (nAt == headers.size())
            nAt = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckPackage)->Arg(1)->Arg(64);

// One package matched against the rules of the README's example and answered by the last
// rule (Arg 0) or framed into a reply package with macros (Arg 1): what the worker does per
// package when rules are loaded.
void BM_AnswerByRules(benchmark::State& state)
{
    ResponseRules rules;
    std::string error;
    rules.Parse(R"({"rules": [
        {"when": {"type": 3, "tag": "pump"}, "reply": {"hex": "06 00"}},
        {"when": {"tag": "echo"}, "reply": "echo"},
        {"when": {"type": 7, "data_prefix": "00"}, "reply": {"package": {"type": 8, "tag": "ack {tag}",
            "total": "{total}", "current": "{current}", "hex": "AA BB"}}},
        {"when": {"type": 9}, "reply": "nothing"},
        {"when": {}, "reply": "zeros"}]})", "bench", error);
    const std::vector<unsigned char> buf = PackageInBuf(16);
    std::vector<unsigned char> package = buf;
    package[0] = state.range(0) == 0 ? 4 : 7;
    unsigned char out[kMaxReplySize];
    const ReplyInput input{package.data(), PackageSender{0x7F000001, 4000}, 1};
    for (auto _ : state) {
        const ResponseRule* pRule = rules.Match(input);
        benchmark::DoNotOptimize(ResponseRules::BuildReply(*pRule, input, out));
    }
}
BENCHMARK(BM_AnswerByRules)->Arg(0)->Arg(1);

// The eight texts of one row, as the table receives them.
std::vector<QString> RowTexts(int nDataBytes)
{
    const auto buf = PackageInBuf(nDataBytes);
    const PackageHeader header = DecodePackageHeader(buf.data());
    wchar_t pTempBuf[kTextBufSize];
    std::vector<QString> texts;
    for (int nColumn = 0; nColumn < kColumnCount; ++nColumn) {
        const std::size_t n = RenderPackageCell(pTempBuf, nColumn, 12345, header, buf.data() + kHeaderSize);
        texts.push_back(QString::fromWCharArray(pTempBuf, static_cast<qsizetype>(n)));
    }
    return texts;
}

// The worker hands each rendered text over as a QString: the cost of that conversion.
void BM_ConvertRowTexts(benchmark::State& state)
{
    const auto buf = PackageInBuf(static_cast<int>(state.range(0)));
    const PackageHeader header = DecodePackageHeader(buf.data());
    wchar_t pTempBuf[kTextBufSize];
    for (auto _ : state) {
        for (int nColumn = 0; nColumn < kColumnCount; ++nColumn) {
            const std::size_t n = RenderPackageCell(pTempBuf, nColumn, 12345, header, buf.data() + kHeaderSize);
            benchmark::DoNotOptimize(QString::fromWCharArray(pTempBuf, static_cast<qsizetype>(n)));
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertRowTexts)->Arg(16)->Arg(1000);

// What the table does for every cell it sets: a fresh measurement in the dialog's font.
void BM_MeasureRowWidths(benchmark::State& state)
{
    const std::vector<QString> texts = RowTexts(static_cast<int>(state.range(0)));
    CPackageTable table;
    table.SetUp(QApplication::font());
    for (auto _ : state) {
        for (const QString& text : texts)
            benchmark::DoNotOptimize(table.GetTextWidth(text));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeasureRowWidths)->Arg(16)->Arg(1000);

// The same texts through one long-lived QFontMetrics: the cost of the measurement alone.
void BM_MeasureRowWidthsSharedMetrics(benchmark::State& state)
{
    const std::vector<QString> texts = RowTexts(static_cast<int>(state.range(0)));
    const QFontMetrics metrics(QApplication::font());
    for (auto _ : state) {
        for (const QString& text : texts)
            benchmark::DoNotOptimize(metrics.horizontalAdvance(text));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeasureRowWidthsSharedMetrics)->Arg(16)->Arg(1000);

// The worker's measurement of a data text that differs in every package: summed from the
// groups' advances (0) or shaped whole (1).
void BM_MeterNewDataText(benchmark::State& state)
{
    CCellWidthMeter meter(QApplication::font(), state.range(0) == 0
                                                    ? CCellWidthMeter::GroupSums::IfExact
                                                    : CCellWidthMeter::GroupSums::Never);
    // More texts than the meter remembers, so none is found again.
    std::vector<QString> texts;
    for (int i = 0; i < 2048; ++i) {
        QString text;
        for (int j = 0; j < 1000; ++j)
            text += QString::asprintf("<%02X>", (i * 131 + j * 7 + (i >> 8) * j) & 0xFF);
        texts.push_back(text);
    }
    std::size_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(meter.GetTextWidth(texts[n++ % texts.size()]));
    state.SetLabel(meter.SumsGroups() ? "summed" : "whole");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeterNewDataText)->Arg(0)->Arg(1);

// The worker's side of a package row with new data: its eight widths and the queue entry,
// into a detached queue, so that only the worker's own cost is counted.
void BM_AppendRowNewData(benchmark::State& state)
{
    CPackageTable table;
    table.SetUp(QApplication::font());
    QLabel status, interval;
    QCheckBox response;
    QtWindowOps ops(table, status, interval, response);
    ops.Detach();
    std::vector<std::vector<unsigned char>> packages(
        64, PackageInBuf(static_cast<int>(state.range(0))));
    std::uint32_t nSeed = 1;
    for (std::vector<unsigned char>& buf : packages) {
        for (std::size_t i = kHeaderSize; i < buf.size(); ++i)
            buf[i] = static_cast<unsigned char>((nSeed = nSeed * 1103515245 + 12345) >> 16);
    }
    PackageRecord record;
    PackageRowPlace place;
    place.bDropOldest = true;
    std::size_t n = 0;
    for (auto _ : state) {
        record.nPackageIndex = static_cast<int>(++n);
        record.pBytes = packages[n % packages.size()].data();
        ops.AppendPackageRow(record, place);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendRowNewData)->Arg(16)->Arg(1000);

// The whole way of 1000-byte packages whose data differs in every package: rendered and
// measured on a worker thread, queued, and applied to an offscreen table on this thread.
void BM_WindowOpsNewDataFlood(benchmark::State& state)
{
    constexpr int kPackages = 4096;
    CPackageTable table;
    table.SetUp(QApplication::font());
    QLabel status, interval;
    QCheckBox response;
    QtWindowOps ops(table, status, interval, response);
    bool bStopped = false;
    QObject::connect(&ops, &QtWindowOps::ServerStopped, [&bStopped] { bStopped = true; });
    auto buf = PackageInBuf(1000);
    std::uint32_t nSeed = 1;
    for (auto _ : state) {
        bStopped = false;
        std::thread worker([&] {
            PackageRecord record;
            record.pBytes = buf.data();
            for (int nIndex = 0; nIndex < kPackages; ++nIndex) {
                for (std::size_t i = kHeaderSize; i < buf.size(); ++i)
                    buf[i] = static_cast<unsigned char>((nSeed = nSeed * 1103515245 + 12345) >> 16);
                record.nPackageIndex = nIndex;
                PackageRowPlace place;
                place.bDropOldest = nIndex > 250;
                place.bFirstRow = nIndex == 0;
                ops.AppendPackageRow(record, place);
            }
            ops.PostServerStopped();
        });
        while (!bStopped)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        worker.join();
        table.DeleteAllItems();
    }
    state.SetItemsProcessed(state.iterations() * kPackages);
}
BENCHMARK(BM_WindowOpsNewDataFlood)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
