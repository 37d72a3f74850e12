// SPDX-License-Identifier: GPL-3.0-or-later
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/TableTestRows.h"
#include "ui/PackageTable.h"
#include "ui/QtWindowOps.h"
#include "ui/WindowOpQueue.h"

namespace {

using namespace std::chrono_literals;

// What the table and labels showed when the stopped notification arrived.
struct StoppedView {
    int nStopped = 0;
    int nRows = 0;
    bool bPaints = false;  // a flood paints the table once a frame; its end paints it again
    QString strFirst, strLast, strStatus, strInterval;
};

// Counts the worker's calls, so a test can see how far a held-back worker got.
class CountingOps : public RecordOps {
public:
    CountingOps(WindowOps& ops, std::atomic<int>& nCalls)
        : RecordOps(ops), m_ops(ops), m_nCalls(nCalls)
    {
    }
    void SetWindowText(int nId, const std::wstring& text)
    {
        m_ops.SetWindowText(nId, text);
        ++m_nCalls;
    }
    void AppendRow(int& nRow, int nIndex, const std::vector<unsigned char>& data)
    {
        RecordOps::AppendRow(nRow, nIndex, data);
        ++m_nCalls;
    }

private:
    WindowOps& m_ops;
    std::atomic<int>& m_nCalls;
};

class QtWindowOpsTest : public ::testing::Test {
protected:
    QtWindowOpsTest()
    {
        QFont font("DejaVu Sans");
        font.setPixelSize(17);
        // Not shown: painting is not what these tests are about.
        m_table.SetUp(font);
        m_staticStatus.setText("idle");
        m_checkResponse.setChecked(true);
        m_pOps = std::make_unique<QtWindowOps>(m_table, m_staticStatus, m_staticInterval,
                                               m_checkResponse);
        QObject::connect(m_pOps.get(), &QtWindowOps::ServerStopped, [this] { OnStopped(); });
        QObject::connect(&m_table.Model(), &CPackageTableModel::RowsTakenIn,
                         [this](int n) { m_nTakenIn += n; });
    }
    ~QtWindowOpsTest() override
    {
        m_pOps->Detach();
        if (m_worker.joinable())
            m_worker.join();
    }

    void OnStopped()
    {
        ++m_view.nStopped;
        m_view.nRows = m_table.Model().rowCount();
        m_view.bPaints = m_table.viewport()->updatesEnabled();
        m_view.strFirst = m_table.Model().Cell(0, 0);
        m_view.strLast = m_table.Model().Cell(m_view.nRows - 1, 0);
        m_view.strStatus = m_staticStatus.text();
        m_view.strInterval = m_staticInterval.text();
    }

    // A run of `nPackages` rows between two status texts, `wide` the data of the first.
    void StartRun(int nPackages, const std::vector<unsigned char>& wide)
    {
        m_worker = std::thread([this, nPackages, wide] {
            CountingOps ops(*m_pOps, m_nCalls);
            ops.SetWindowText(IDC_STATIC_STATUS, L"Status: Client connected from 127.0.0.1:4000");
            int nRow = 0;
            for (int nIndex = 1; nIndex <= nPackages; ++nIndex) {
                ops.SetWindowText(IDC_STATIC_INTERVAL,
                                  L"Interval: " + std::to_wstring(nIndex) + L"ms");
                ops.AppendRow(nRow, nIndex, nIndex == 1 ? wide : std::vector<unsigned char>());
            }
            ops.SetWindowText(IDC_STATIC_STATUS, L"Status: Disconnected.");
            m_pOps->PostServerStopped();
            m_bDone = true;
        });
    }

    // Waits without serving the GUI thread's events, so nothing is taken from the queue.
    template <class Pred>
    static bool WaitWithoutEvents(Pred pred)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    void ExpectWholeRun(int nPackages, const std::vector<unsigned char>& wide)
    {
        ASSERT_TRUE(QTest::qWaitFor([this] { return m_view.nStopped > 0; }, 20000));
        m_worker.join();
        EXPECT_EQ(m_view.nStopped, 1);
        EXPECT_EQ(m_view.nRows, 251);
        EXPECT_TRUE(m_view.bPaints);
        EXPECT_EQ(m_view.strFirst, QString::number(nPackages - 250));
        EXPECT_EQ(m_view.strLast, QString::number(nPackages));
        EXPECT_EQ(m_view.strStatus, "Status: Disconnected.");
        EXPECT_EQ(m_view.strInterval, QString("Interval: %1ms").arg(nPackages));
        EXPECT_EQ(m_nTakenIn, nPackages);
        // The wide text's row left the table long ago; its width stays, measured as the
        // table measures.
        EXPECT_EQ(m_table.GetColumnWidth(7), m_table.GetTextWidth(HexText(wide)));
    }

    // The table and its widths end as those of a table in the same font that took the
    // packages one by one, each committed.
    void ExpectAsAppliedOneByOne(const std::vector<std::shared_ptr<TestPackage>>& packages)
    {
        CPackageTable direct;
        direct.SetUp(m_table.MeasureFont());
        TestRowFeed feed(direct);
        for (const std::shared_ptr<TestPackage>& pPackage : packages)
            feed.AppendCommitted(pPackage->record);
        ASSERT_EQ(m_table.Model().rowCount(), direct.Model().rowCount());
        for (int nAt = 0; nAt < direct.Model().rowCount(); ++nAt)
            for (int nColumn = 0; nColumn < 8; ++nColumn)
                ASSERT_EQ(m_table.Model().Cell(nAt, nColumn), direct.Model().Cell(nAt, nColumn));
        for (int nColumn = 0; nColumn < 8; ++nColumn)
            EXPECT_EQ(m_table.GetColumnWidth(nColumn), direct.GetColumnWidth(nColumn)) << nColumn;
    }

    CPackageTable m_table;
    QLabel m_staticStatus;
    QLabel m_staticInterval;
    QCheckBox m_checkResponse;
    std::unique_ptr<QtWindowOps> m_pOps;
    std::thread m_worker;
    std::atomic<int> m_nCalls{0};
    std::atomic<bool> m_bDone{false};
    int m_nTakenIn = 0;
    StoppedView m_view;
};

TEST_F(QtWindowOpsTest, CallsAreAppliedInOrderAndStoppedComesAfterThem)
{
    const std::vector<unsigned char> wide(30, 0xDB);
    StartRun(400, wide);
    ExpectWholeRun(400, wide);
}

TEST_F(QtWindowOpsTest, FullQueueHoldsTheWorkerBackAndLosesNothing)
{
    const int nCapacity = static_cast<int>(QtWindowOps::kQueueCapacity);
    const int nPackages = 3 * nCapacity / 4;
    const std::vector<unsigned char> wide(22, 0x57);
    StartRun(nPackages, wide);
    // Nothing is taken from the queue meanwhile, so the worker stops at the bound. The
    // queue holds the first status text, then two entries per package: its interval text
    // and its whole row, one call each. So the worker is held at the row of package
    // nCapacity / 2, with as many calls made as the queue has entries.
    const int nHeldAt = nCapacity;
    ASSERT_TRUE(WaitWithoutEvents([&] { return m_nCalls.load() >= nHeldAt; }));
    EXPECT_EQ(m_nCalls.load(), nHeldAt);
    EXPECT_FALSE(m_bDone);
    ExpectWholeRun(nPackages, wide);
}

TEST_F(QtWindowOpsTest, DetachReleasesAHeldBackWorkerAndAppliesNothingMore)
{
    StartRun(3 * static_cast<int>(QtWindowOps::kQueueCapacity) / 4, {0x01});
    ASSERT_TRUE(WaitWithoutEvents([&] {
        return m_nCalls.load() >= static_cast<int>(QtWindowOps::kQueueCapacity);
    }));
    m_pOps->Detach();
    ASSERT_TRUE(WaitWithoutEvents([&] { return m_bDone.load(); }));
    m_worker.join();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(m_table.Model().rowCount(), 0);
    EXPECT_EQ(m_staticStatus.text(), "idle");
    EXPECT_EQ(m_view.nStopped, 0);
    EXPECT_EQ(m_nTakenIn, 0);
}

TEST_F(QtWindowOpsTest, CheckStateIsReadOnTheWorkerWithoutWaiting)
{
    auto readOnWorker = [this](int nId) {
        int nState = -1;
        std::thread([&] { nState = m_pOps->GetCheck(nId); }).join();
        return nState;
    };
    EXPECT_EQ(readOnWorker(IDC_CHECK_RESPONSE), 1);
    m_checkResponse.setChecked(false);
    EXPECT_EQ(readOnWorker(IDC_CHECK_RESPONSE), 0);
    m_checkResponse.click();
    EXPECT_EQ(readOnWorker(IDC_CHECK_RESPONSE), 1);
    EXPECT_EQ(readOnWorker(IDC_STATIC_STATUS), 0);
}

// Data texts of every kind (the font's kerning pairs inside groups, the cut mark, random
// bytes), measured on the worker and applied in batches, end as the same packages applied
// one by one straight to a table.
TEST_F(QtWindowOpsTest, BatchedRowsAndWidthsEqualThoseAppliedOneByOne)
{
    std::vector<std::vector<unsigned char>> datas = {{0xAA, 0xAC, 0xBC, 0xDA, 0xFA},
                                                     std::vector<unsigned char>(1200, 0xFA), {}};
    std::uint32_t nSeed = 7;
    for (int i = 0; i < 300; ++i) {
        std::vector<unsigned char> data(static_cast<std::size_t>(i * 37 % 1100));
        for (unsigned char& b : data)
            b = static_cast<unsigned char>((nSeed = nSeed * 1103515245 + 12345) >> 16);
        datas.push_back(data);
    }
    m_worker = std::thread([this, &datas] {
        RecordOps ops(*m_pOps);
        int nRow = 0;
        for (std::size_t i = 0; i < datas.size(); ++i)
            ops.AppendRow(nRow, static_cast<int>(i) + 1, datas[i]);
        m_pOps->PostServerStopped();
    });
    ASSERT_TRUE(QTest::qWaitFor([this] { return m_view.nStopped > 0; }, 20000));
    m_worker.join();

    std::vector<std::shared_ptr<TestPackage>> packages;
    for (std::size_t i = 0; i < datas.size(); ++i)
        packages.push_back(MakeTestPackage(static_cast<int>(i) + 1, datas[i]));
    ExpectAsAppliedOneByOne(packages);
}

// Workers make their receives' rows ready at once, each on its own thread, and take their
// places in the order one at a time (the run's lock); more sets than there are, so workers
// wait for sets the GUI thread gives back. The table ends as the same packages applied one
// by one in that order.
TEST_F(QtWindowOpsTest, RowSetsMadeAtOnceEndAsRowsAppliedOneByOne)
{
    constexpr int kWorkers = 3;
    constexpr int kSetsEach = 40;
    std::mutex order;  // the run's lock
    int nRow = 0;
    int nNextIndex = 1;
    std::vector<std::vector<unsigned char>> byIndex;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            std::uint32_t nSeed = 11 + static_cast<std::uint32_t>(w);
            for (int n = 0; n < kSetsEach; ++n) {
                std::vector<std::vector<unsigned char>> datas(1 + (n * 7 + w) % 9);
                for (std::vector<unsigned char>& data : datas) {
                    data.resize((nSeed = nSeed * 1103515245 + 12345) >> 22);
                    for (unsigned char& b : data)
                        b = static_cast<unsigned char>((nSeed = nSeed * 1103515245 + 12345) >> 16);
                }
                datas.front() = {0xAA, 0xAC, 0xBC, 0xDA, 0xFA};
                PreparedRows* pRows = m_pOps->BeginRows(datas.size(), datas.size() * kBufSize);
                ASSERT_NE(pRows, nullptr);
                std::vector<std::shared_ptr<TestPackage>> packages;
                for (const std::vector<unsigned char>& data : datas) {
                    packages.push_back(MakeTestPackage(0, data));
                    pRows->Add(packages.back()->record);
                }
                std::lock_guard lock(order);
                for (std::size_t i = 0; i < packages.size(); ++i) {
                    PackageRecord& record = packages[i]->record;
                    record.nPackageIndex = nNextIndex++;
                    record.nArrivalMs = 1798000000000 + record.nPackageIndex;
                    PackageRowPlace place;
                    place.bDropOldest = nRow == 251;
                    place.bFirstRow = nRow == 0;
                    nRow += place.bDropOldest ? 0 : 1;
                    pRows->Place(i, record, place);
                    byIndex.push_back(datas[i]);
                }
                m_pOps->AppendRows(*pRows);
                m_pOps->EndOfPackages();
            }
        });
    }
    std::thread stopper([&] {
        for (std::thread& worker : workers)
            worker.join();
        m_pOps->PostServerStopped();
    });
    ASSERT_TRUE(QTest::qWaitFor([this] { return m_view.nStopped > 0; }, 20000));
    stopper.join();

    EXPECT_EQ(m_nTakenIn, static_cast<int>(byIndex.size()));
    std::vector<std::shared_ptr<TestPackage>> packages;
    for (std::size_t i = 0; i < byIndex.size(); ++i) {
        packages.push_back(MakeTestPackage(0, byIndex[i]));
        packages.back()->record.nPackageIndex = static_cast<int>(i) + 1;
        packages.back()->record.nArrivalMs = 1798000000000 + static_cast<int>(i) + 1;
    }
    ExpectAsAppliedOneByOne(packages);
}

// With every set queued and the GUI thread taking none, a worker waits for a set; Detach
// lets it go on without one.
TEST_F(QtWindowOpsTest, DetachReleasesAWorkerWaitingForARowSet)
{
    std::atomic<int> nSets{0};
    m_worker = std::thread([this, &nSets] {
        RecordOps ops(*m_pOps);
        int nRow = 0;
        while (ops.AppendSet(nRow, nRow + 1, {std::vector<unsigned char>(300, 0x42)}))
            ++nSets;
        m_bDone = true;
    });
    const int nRowSets = static_cast<int>(QtWindowOps::kRowSets);
    ASSERT_TRUE(WaitWithoutEvents([&] { return nSets.load() >= nRowSets; }));
    EXPECT_EQ(nSets.load(), nRowSets);
    EXPECT_FALSE(m_bDone);
    m_pOps->Detach();
    ASSERT_TRUE(WaitWithoutEvents([&] { return m_bDone.load(); }));
    m_worker.join();
    EXPECT_EQ(nSets.load(), nRowSets);
    QCoreApplication::processEvents();
    EXPECT_EQ(m_table.Model().rowCount(), 0);
}

TEST(WindowOpQueueTest, ByteBoundHoldsBackButLetsALongTextThroughAlone)
{
    // Ten UTF-16 units of room.
    WindowOpQueue queue(100, 10 * sizeof(char16_t));
    std::atomic<int> nPushed{0};
    const std::u16string_view texts[] = {u"12345678", u"abc", u"a text longer than the whole bound",
                                         u"z"};
    std::thread producer([&] {
        for (const std::u16string_view text : texts) {
            QueuedWindowOp op;
            op.kind = QueuedWindowOp::Kind::SetWindowText;
            queue.Push(op, {reinterpret_cast<const unsigned char*>(text.data()),
                            text.size() * sizeof(char16_t)});
            ++nPushed;
        }
    });
    auto waitPushed = [&](int n) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (nPushed < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return nPushed.load();
    };
    WindowOpBatch batch;
    auto takenText = [&] {
        queue.TakeAll(batch);
        if (batch.entries.size() != 1)
            return std::u16string(u"entries: ") + char16_t(u'0' + batch.entries.size());
        std::u16string text(batch.entries[0].nBytes / sizeof(char16_t), u'\0');
        std::memcpy(text.data(), batch.Bytes(batch.entries[0]), batch.entries[0].nBytes);
        return text;
    };
    // "abc" would pass the bound of 10 characters after "12345678": held back.
    EXPECT_EQ(waitPushed(1), 1);
    EXPECT_EQ(takenText(), texts[0]);
    // The long text waits for an empty queue, then goes alone, and holds back the next.
    EXPECT_EQ(waitPushed(2), 2);
    EXPECT_EQ(takenText(), texts[1]);
    EXPECT_EQ(waitPushed(3), 3);
    EXPECT_EQ(takenText(), texts[2]);
    producer.join();
    EXPECT_EQ(takenText(), texts[3]);
    EXPECT_EQ(queue.TakeAll(batch), SwapTake::Idle);
}

// A producer's hold keeps the consumer out until it is released, except while the producer
// waits for room, when the consumer takes what fills the queue.
TEST(WindowOpQueueTest, AHoldLetsTheConsumerInOnlyWhileItWaitsForRoom)
{
    WindowOpQueue queue(2, 1024);
    std::atomic<int> nPushed{0};
    std::atomic<bool> bReleased{false};
    std::atomic<bool> bRelease{false};
    std::thread producer([&] {
        WindowOpQueue::Hold hold;
        for (int nClients = 1; nClients <= 3; ++nClients) {
            QueuedWindowOp op;
            op.kind = QueuedWindowOp::Kind::ClientCount;
            op.nClients = nClients;
            queue.Push(hold, op, {});
            ++nPushed;
        }
        while (!bRelease)
            std::this_thread::yield();
        bReleased = true;
        queue.Release(hold);
    });
    const auto clients = [](const WindowOpBatch& batch) {
        std::vector<int> counts;
        for (const QueuedWindowOp& op : batch.entries)
            counts.push_back(op.nClients);
        return counts;
    };
    WindowOpBatch batch;
    // The third push waits for room, so the first two can be taken.
    ASSERT_EQ(queue.TakeAll(batch, -1), SwapTake::Taken);
    EXPECT_EQ(clients(batch), (std::vector<int>{1, 2}));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (nPushed < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(nPushed.load(), 3);
    std::thread consumer([&] {
        EXPECT_EQ(queue.TakeAll(batch), SwapTake::Taken);
        EXPECT_TRUE(bReleased);
    });
    bRelease = true;
    consumer.join();
    producer.join();
    EXPECT_EQ(clients(batch), std::vector<int>{3});
}

}  // namespace
