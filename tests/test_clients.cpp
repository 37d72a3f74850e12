// SPDX-License-Identifier: GPL-3.0-or-later
#include <QAbstractItemModelTester>
#include <QColor>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/Wakeup.h"
#include "server/ListenSocket.h"
#include "server/ServerThread.h"
#include "tests/DialogTestTools.h"
#include "tests/LoopbackClient.h"
#include "tests/RecordingWindowOps.h"
#include "tests/support/TestPackages.h"
#include "ui/ClientsDlg.h"
#include "ui/ClientsModel.h"
#include "ui/ConnectionTools.h"
#include "ui/ResponsesDlg.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;


// The window's tools fed by a real worker on a loopback port, with the response box ticked.
class ClientsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tick makes the worker answer packages, which is where the 10 extra bytes in the
        // tests below come from.
        m_ops.SetCheck(1);
        const ListenResult listen = OpenListenSocket(0, stderr);
        ASSERT_NE(listen.sock, INVALID_SOCKET);
        m_port = LocalPort(listen.sock);
        // The arguments hold pointers to the fixture's own members, so those members must outlive
        // the worker thread.
        m_args = ServerThreadArgs{listen.sock, &m_bExit, &m_bAbandon, &m_wake, &m_ops, {5000, 20000}};
        // The tools add their part to the arguments before the thread starts, because the worker
        // reads them from then on.
        m_tools.FillArgs(m_args);
        m_thread = std::thread([this] { ServerThread(m_args); });
    }
    void TearDown() override
    {
        // The flag is raised before the signal, so a worker woken by the signal finds it already
        // set. The join then keeps the members alive until the worker has stopped using them.
        m_bExit = 1;
        m_wake.Signal();
        m_thread.join();
    }

    CClientsModel& Model() { return m_tools.ClientsModel(); }
    QString Cell(int nRow, int nColumn)
    {
        return Model().data(Model().index(nRow, nColumn)).toString();
    }
    // Refreshes until the row's column reads `strText`.
    bool WaitCell(int nRow, int nColumn, const QString& strText)
    {
        // Each try refreshes the model first, since new counts reach the cells that way. The row
        // count is tested before the cell is read because the row may not exist yet.
        return WaitUntil([&] {
            Model().Refresh();
            return Model().rowCount() > nRow && Cell(nRow, nColumn) == strText;
        });
    }

    std::atomic<int> m_bExit{0};
    std::atomic<bool> m_bAbandon{false};
    Wakeup m_wake;
    QWidget m_window;
    // Built from m_wake and m_window, so it has to stay declared after both: members are built in
    // this order and destroyed in reverse.
    CConnectionTools m_tools{m_wake, &m_window};
    RecordingWindowOps m_ops;
    ServerThreadArgs m_args;
    std::thread m_thread;
    std::uint16_t m_port = 0;
};

TEST_F(ClientsTest, RowsShowLiveCountsAndSendAndDisconnectReachTheClient)
{
    // The tester checks the model's consistency whenever it signals a change. It is made before
    // the client connects, so that it also sees the first row inserted.
    QAbstractItemModelTester tester(&Model());
    LoopbackClient client(m_port);
    Bytes bytes = MakePackage(1, "one", 1, 1, {1});
    const Bytes half = MakePackage(2, "two", 1, 1, {}, 10);
    bytes.insert(bytes.end(), half.begin(), half.end() - 0);
    ASSERT_TRUE(client.Send(bytes));
    ASSERT_TRUE(WaitCell(0, CClientsModel::Unfinished, "24"));
    EXPECT_EQ(Cell(0, CClientsModel::Packages), "1");
    // Bytes in counts the unfinished bytes too: 25 for the whole package and 24 for the one after
    // it, 49 together.
    EXPECT_EQ(Cell(0, CClientsModel::BytesIn), QString::number(bytes.size()));
    // One finished package has been answered with 10 bytes; the unfinished one gets no answer.
    EXPECT_EQ(Cell(0, CClientsModel::BytesOut), "10");
    EXPECT_EQ(Cell(0, CClientsModel::Sender), "127.0.0.1:" + QString::number(client.LocalPort()));
    EXPECT_EQ(Cell(0, CClientsModel::State), "connected");
    EXPECT_FALSE(Cell(0, CClientsModel::LastPackageAt).isEmpty());

    const Bytes package = MakePackage(9, "hello", 2, 1, {0xCA, 0xFE});
    ASSERT_TRUE(Model().Send(0, package));
    // The client has not read its answer yet, so those 10 bytes arrive ahead of the 26 of the sent
    // package, 36 in all.
    EXPECT_EQ(client.Read(10 + package.size(), 5s).size(), 10 + package.size());
    EXPECT_TRUE(WaitCell(0, CClientsModel::BytesOut, QString::number(10 + package.size())));

    ASSERT_TRUE(Model().Disconnect(0, false));
    EXPECT_TRUE(client.WaitClosed(5s));
    EXPECT_TRUE(WaitCell(0, CClientsModel::State, "disconnected"));
    EXPECT_EQ(Model().data(Model().index(0, 0), Qt::ForegroundRole).value<QColor>(), QColor(Qt::gray));
    // A row already known to be closed refuses both commands at once by returning false.
    EXPECT_FALSE(Model().Send(0, package));
    EXPECT_FALSE(Model().Disconnect(0, true));

    // The closed row stays in the table, so the second client shows up as row 1 until ClearClosed
    // removes both.
    LoopbackClient second(m_port);
    ASSERT_TRUE(WaitCell(1, CClientsModel::State, "connected"));
    ASSERT_TRUE(Model().Disconnect(1, true));
    EXPECT_TRUE(WaitCell(1, CClientsModel::State, "reset by user"));
    Model().ClearClosed();
    EXPECT_EQ(Model().rowCount(), 0);
}

// The package-number checks' counts, live: 1 2 5 5 of a stream without a total.
TEST_F(ClientsTest, RowsCountMissingAndRepeatedNumbers)
{
    LoopbackClient client(m_port);
    for (const std::uint16_t nCurrent : {1, 2, 5, 5})
        ASSERT_TRUE(client.Send(MakePackage(3, "pump", 0, nCurrent, {})));
    ASSERT_TRUE(WaitCell(0, CClientsModel::Packages, "4"));
    // After 2 comes 5, so 3 and 4 are missing; the second 5 is the one repeat.
    EXPECT_EQ(Cell(0, CClientsModel::Missing), "2");
    EXPECT_EQ(Cell(0, CClientsModel::Repeats), "1");
    EXPECT_EQ(Model().headerData(CClientsModel::Missing, Qt::Horizontal, Qt::DisplayRole), "Missing");
}

// The Packages/s cell draws the connection's last seconds as a line.
TEST_F(ClientsTest, TheRateCellShowsTheLastSecondsAsALine)
{
    LoopbackClient client(m_port);
    for (int n = 0; n < 5; ++n)
        ASSERT_TRUE(client.Send(MakePackage(1, "one", 1, 1, {1})));
    ASSERT_TRUE(WaitCell(0, CClientsModel::Packages, "5"));
    const QModelIndex rate = Model().index(0, CClientsModel::Rate);
    // Two whole seconds seen: the one with the packages and at least one after it.
    ASSERT_TRUE(WaitUntil([&] {
        Model().Refresh();
        return rate.data(CClientsModel::RateHistoryRole).toList().size() >= 2;
    }));
    double dSum = 0;
    for (const QVariant& value : rate.data(CClientsModel::RateHistoryRole).toList())
        dSum += value.toDouble();
    EXPECT_LE(dSum, 5);  // the packages before the first whole second are not in it
    // Other columns hold no history and give an empty variant for this role.
    EXPECT_EQ(Model().index(0, CClientsModel::Packages).data(CClientsModel::RateHistoryRole), QVariant());

    CClientsDlg& dlg = m_tools.ShowClients();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    // A selected cell would be painted in the selection's colours, which would spoil the
    // comparison with the background below.
    dlg.Table().clearSelection();
    const QRect cell = dlg.Table().visualRect(dlg.Table().model()->index(0, CClientsModel::Rate));
    const QImage image = dlg.Table().viewport()->grab(cell).toImage();
    // Left of the number the cell is empty but for the line, which has its newest end at the
    // right of that stretch and is a pixel or two long after two seconds.
    const QColor background = image.pixelColor(1, 1);
    int nLine = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < CRateSparkDelegate::kSparkWidth + 4; ++x)
            nLine += image.pixelColor(x, y) != background ? 1 : 0;
    }
    EXPECT_GE(nLine, 1);
}

TEST_F(ClientsTest, SendToAClientThatHasJustGoneIsReported)
{
    QSignalSpy failed(&Model(), &CClientsModel::CommandFailed);
    auto client = std::make_unique<LoopbackClient>(m_port);
    ASSERT_TRUE(WaitCell(0, CClientsModel::State, "connected"));
    // The number is read while the client is still connected, for the message expected at the end.
    const QString strNumber = Cell(0, CClientsModel::Number);
    client.reset();
    // The model has not heard of the end yet; the worker has.
    ASSERT_TRUE(m_ops.WaitFor([](const RecordingWindowOps::Ops& ops) {
        return RecordingWindowOps::Count(ops, IDC_STATIC_STATUS, L"Status: Disconnected.") == 1;
    }));
    // The row still reads as connected, so Send accepts the package and returns true. The failure
    // is known later and comes as a signal after a refresh.
    EXPECT_TRUE(Model().Send(0, MakePackage(1, "late", 1, 1, {})));
    EXPECT_TRUE(WaitUntil([&] {
        Model().Refresh();
        return failed.count() > 0;
    }));
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString(), "Client " + strNumber + ": the client is gone");
}

TEST_F(ClientsTest, SendPackageRepeatsAtItsInterval)
{
    LoopbackClient client(m_port);
    ASSERT_TRUE(WaitCell(0, CClientsModel::State, "connected"));
    CClientsDlg& dlg = m_tools.ShowClients();
    const Bytes package = MakePackage(4, "tick", 1, 1, {7});
    const auto start = std::chrono::steady_clock::now();
    // Three sends, 50 ms apart.
    dlg.SendRepeated(0, package, 3, 50);
    Bytes got;
    ASSERT_TRUE(WaitUntil([&] {
        // Short reads hand control back to WaitUntil between tries. The pieces are collected in
        // got, since a read may end in the middle of a package.
        const Bytes more = client.Read(package.size(), 20ms);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= 3 * package.size();
    })) << got.size() << " " << dlg.Message().text().toStdString();
    // Three sends have two gaps of 50 ms, 100 ms together; the limit leaves 5 ms for timer
    // inaccuracy. The start is taken before the first send, so a slow machine only lengthens the
    // measured time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms) << got.size();
    Bytes thrice;
    for (int i = 0; i < 3; ++i)
        thrice.insert(thrice.end(), package.begin(), package.end());
    // The client sends nothing itself, so no answers are mixed in and the bytes must be exactly
    // the three packages.
    EXPECT_EQ(got, thrice);
    EXPECT_TRUE(WaitUntil([&] {
        return dlg.Message().text() ==
               QString("Sent 3 packages to client %1 (127.0.0.1:%2)").arg(Cell(0, CClientsModel::Number)).arg(client.LocalPort());
    })) << dlg.Message().text().toStdString();
}

TEST_F(ClientsTest, ResponsesWindowLoadsRulesKeepsThemOnAFaultAndGoesBack)
{
    QTemporaryDir dir;
    const QString strGood = dir.filePath("good.json");
    const QString strBad = dir.filePath("bad.json");
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before Load reads it.
    std::ofstream(strGood.toStdString()) << R"({"rules": [{"when": {}, "reply": {"hex": "06 07"}}]})";
    std::ofstream(strBad.toStdString()) << R"({"rules": [{"when": {"type": "x"}, "reply": "echo"}]})";
    CResponsesDlg& dlg = m_tools.ShowResponses();
    EXPECT_TRUE(dlg.RulesText().toPlainText().contains("10 zero bytes"));
    // Load returns an empty string on success and the message to show on a fault.
    EXPECT_EQ(dlg.Load(strGood), "");
    EXPECT_EQ(dlg.RulesText().toPlainText(), "every package -> hex 06 07  (answered 0 times)\n");
    EXPECT_EQ(dlg.Load(strBad), strBad + ": /rules/0/when/type: must be a number from 0 to 65535");
    // The failed load leaves the path of the good file in place, and Reload below goes by that
    // path.
    EXPECT_EQ(m_tools.RulesPath(), strGood);

    LoopbackClient client(m_port);
    ASSERT_TRUE(client.Send(MakePackage(1, "a", 1, 1, {})));
    EXPECT_EQ(client.Read(2, 5s), (Bytes{0x06, 0x07}));
    // The text is made again here so that it shows the answer just counted.
    dlg.ShowRules();
    EXPECT_EQ(dlg.RulesText().toPlainText(), "every package -> hex 06 07  (answered once)\n");

    // Reload reads the file as it is now; a fault there keeps what was read before.
    std::ofstream(strGood.toStdString()) << R"({"rules": [{"when": {}, "reply": {"hex": "08"}}]})";
    EXPECT_EQ(dlg.Reload(), "");
    // Rules read anew start counting from 0, although the earlier ones had already answered once.
    EXPECT_EQ(dlg.RulesText().toPlainText(), "every package -> hex 08  (answered 0 times)\n");
    ASSERT_TRUE(client.Send(MakePackage(1, "a", 1, 1, {})));
    EXPECT_EQ(client.Read(1, 5s), (Bytes{0x08}));
    std::ofstream(strGood.toStdString()) << "{";
    EXPECT_NE(dlg.Reload(), "");
    dlg.ShowRules();
    // The failed reload kept the rules together with their count, which now holds the one answer
    // given since they were read.
    EXPECT_EQ(dlg.RulesText().toPlainText(), "every package -> hex 08  (answered once)\n");
    dlg.UseDefault();
    // No rules object means the default answer of 10 zero bytes, which the last read confirms.
    EXPECT_EQ(m_tools.Rules(), nullptr);
    ASSERT_TRUE(client.Send(MakePackage(1, "b", 1, 1, {})));
    // The parentheses make ten zero bytes; braces would make a list of the two bytes 10 and 0.
    EXPECT_EQ(client.Read(10, 5s), Bytes(10, 0));
}

}  // namespace
