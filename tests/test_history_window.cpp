// SPDX-License-Identifier: GPL-3.0-or-later
// The History window over the session file of the real dialog and its worker.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBrush>
#include <QClipboard>
#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/LoopbackClient.h"
#include "tests/SessionFileCheck.h"
#include "session/SessionFiles.h"
#include "session/SessionStore.h"
#include "tests/support/TestPackages.h"
#include "server/WindowOps.h"
#include "tests/DialogTestTools.h"
#include "ui/ClientsDlg.h"
#include "ui/ClientsModel.h"
#include "ui/ConnectionTools.h"
#include "tests/SmallFileSystem.h"
#include "session/SessionFilter.h"
#include "session/SessionReader.h"
#include "session/SqliteDb.h"
#include "ui/HistoryDlg.h"
#include "ui/HistoryModel.h"
#include "ui/LayoutsDlg.h"
#include "ui/PackageDetailsDlg.h"
#include "ui/TolvaneDlg.h"

using namespace std::chrono_literals;

namespace {

// The index is the client number, and the type sent is the index plus one: "pump" goes out as type
// 1, "valve" as 2, "meter" as 3. Filters on type in the tests lean on this pairing.
const char* const kTags[] = {"pump", "valve", "meter"};

// Runs the real main dialog with its server on a free port and a live session file in a temporary
// folder. Packages travel over loopback sockets and reach the History window later, so tests wait
// for a row count before they read cells.
class HistoryWindowTest : public ::testing::Test {
protected:
    // The session is started before the server button is clicked, so the packages the clients send
    // have a file to go to. The port is typed into the edit field first, because the click starts
    // the server with what stands there.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_strOldDir = QDir::currentPath();
        // The current directory belongs to the whole process, so the old one is kept for TearDown
        // and relative paths land in the temporary folder meanwhile.
        QDir::setCurrent(m_dir.path());
        m_path = m_dir.filePath(QStringLiteral("session.sqlite")).toStdString();
        m_pDlg = std::make_unique<CTolvaneDlg>();
        // The start is in microseconds since the epoch: 1766300000 s is 2025-12-21 06:53:20 UTC.
        ASSERT_EQ(m_pDlg->StartSession(QString::fromStdString(m_path), 1766300000000000), "");
        ASSERT_TRUE(ShowActive(*m_pDlg));
        m_port = FreePort();
        static_cast<QLineEdit*>(m_pDlg->GetDlgItem(IDC_EDIT_PORT))->setText(QString::number(m_port));
        static_cast<QPushButton*>(m_pDlg->GetDlgItem(IDC_BUTTON_SERVER))->click();
    }
    void TearDown() override
    {
        // The dialog goes while the temporary folder is still current and still there; m_dir
        // deletes the folder later, when the fixture itself is destroyed.
        m_pDlg.reset();
        QDir::setCurrent(m_strOldDir);
    }

    // `nEach` packages from each of three clients, taking turns: client c sends tag kTags[c].
    void SendFromThreeClients(int nEach)
    {
        // Clients that are already connected are kept, so a second call adds to the same three
        // connections: after calls with 25 and 5, one connection has carried 30 packages.
        for (LoopbackClient& client : m_clients) {
            if (!client.Connected()) {
                ASSERT_TRUE(client.Connect(m_port));
            }
        }
        // The turn number goes out as the package's current, counted from 0 in each call: 100
        // turns give 0 to 99, and a later call starts at 0 again. The data is 00 01 02 03
        // throughout.
        for (int n = 0; n < nEach; ++n) {
            for (int c = 0; c < 3; ++c)
                ASSERT_TRUE(m_clients[c].Send(MakePackage(static_cast<std::uint16_t>(c + 1), kTags[c], 9,
                                                          static_cast<std::uint16_t>(n), CountingData(4))));
        }
        m_nSent += 3 * nEach;
    }

    CHistoryDlg& OpenHistory()
    {
        // The checks below are EXPECT and not ASSERT because a fatal assertion can only stand in a
        // function that returns void.
        m_pDlg->ShowHistory();
        CHistoryDlg* pHistory = m_pDlg->HistoryWindow();
        EXPECT_NE(pHistory, nullptr);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(pHistory));
        return *pHistory;
    }

    // A finished session of `nPackages` in `strFolder`, named as the window names them.
    static QString WriteEarlierSession(const QString& strFolder, std::int64_t nStartUs, int nPackages)
    {
        const std::string path = QDir(strFolder).filePath(QString::fromStdString(SessionFileName(nStartUs))).toStdString();
        SessionStore store;
        EXPECT_TRUE(store.Start(path)) << store.LastError();
        store.RunStarted(5020, nStartUs);
        store.Opened(1, PackageSender{0x7F000002, 4000}, nStartUs);
        for (int n = 0; n < nPackages; ++n) {
            // The record only points into these bytes, so the vector has to stay alive until the
            // call of Package below has returned.
            const std::vector<unsigned char> bytes = MakePackage(5, "old", 1, 0, CountingData(2));
            PackageRecord record;
            record.nConnection = 1;
            record.nPackageIndex = n + 1;
            record.pBytes = bytes.data();
            store.Package(record);
        }
        // Stopped before the path is handed back, so callers get a file whose session has ended
        // and not one still being written.
        EXPECT_TRUE(store.Stop());
        return QString::fromStdString(path);
    }

    bool WaitForRows(CHistoryDlg& history, int nRows)
    {
        // Waits for the exact number and ends as soon as it is met. Too many rows at once make it
        // time out; rows that come after the match go unnoticed.
        return WaitUntil([&] { return history.Model().rowCount() == nRows; });
    }

    static QString Cell(CHistoryDlg& history, int nRow, int nColumn)
    {
        return history.Model().index(nRow, nColumn).data().toString();
    }

    // Declared first and so destroyed last, after the dialog and the clients that work with files
    // or connections of the test.
    QTemporaryDir m_dir;
    QString m_strOldDir;
    std::string m_path;
    // TearDown resets it before the directory changes back. A test may reset it earlier to look at
    // the finished file; the second reset then finds null and does nothing.
    std::unique_ptr<CTolvaneDlg> m_pDlg;
    std::uint16_t m_port = 0;
    // The array index matches kTags, which lets a test find the port of the client that sent a
    // given tag.
    LoopbackClient m_clients[3];
    int m_nSent = 0;
};

}  // namespace

// Takes the table through following, paused and following again. The counts add up: 3 x 100 rows,
// then 3 x 5 while scrolled up make 315, then 3 more after the jump make 318.
TEST_F(HistoryWindowTest, KeepsEveryPackageFollowsAndPausesWhenScrolledUp)
{
    // On an empty table too.
    CPackageTable& table = *static_cast<CPackageTable*>(m_pDlg->GetDlgItem(IDC_LIST_PACKAGES));
    // Row -1 stands for a menu opened beside the rows, which is the one way to open it while the
    // table is empty.
    table.ShowContextMenu(QPoint(0, 0), -1);
    EXPECT_TRUE(m_pDlg->GetHistoryAction()->isEnabled());
    EXPECT_TRUE(table.ContextMenu().actions().contains(m_pDlg->GetHistoryAction()));
    // An open popup takes the mouse and keyboard input of the application, so it is closed before
    // the test goes on.
    table.ContextMenu().hide();

    SendFromThreeClients(100);
    CHistoryDlg& history = OpenHistory();
    // The title is compared only up to "2025-12-2" because the start falls on 20 or 21 December
    // depending on the time zone.
    EXPECT_TRUE(history.windowTitle().startsWith(QStringLiteral("History \u2014 session of 2025-12-2")))
        << history.windowTitle().toStdString();
    ASSERT_TRUE(WaitForRows(history, 300)) << history.Model().rowCount();
    EXPECT_EQ(history.CountLabel().text(), "300 of 300 packages");
    EXPECT_FALSE(history.NotKeptLabel().isVisible());
    EXPECT_EQ(Cell(history, 0, CHistoryModel::Seq), "1");
    // The clients send side by side; each row's sender is the client of its tag.
    for (int nRow : {0, 1, 150, 299}) {
        const QString strTag = Cell(history, nRow, CHistoryModel::Tag);
        // The order in which packages of different clients arrive is not fixed, so the client is
        // found from the row's tag: 0 for "pump", 1 for "valve", 2 for what remains, "meter".
        const int c = strTag == "pump" ? 0 : strTag == "valve" ? 1 : 2;
        EXPECT_EQ(Cell(history, nRow, CHistoryModel::Sender).toStdString(),
                  "127.0.0.1:" + std::to_string(m_clients[c].LocalPort()));
    }
    // Whichever client came in last, the last row is the final package of that client, and its
    // current is 99 after turns 0 to 99.
    EXPECT_EQ(Cell(history, 299, CHistoryModel::Current), "99");
    EXPECT_EQ(Cell(history, 299, CHistoryModel::Data), "00 01 02 03");
    QScrollBar& bar = *history.Table().verticalScrollBar();
    // The scroll to the end may come after the rows, hence the wait. The check for a maximum above
    // 0 keeps a table without any scroll range from passing, where 0 would equal 0.
    EXPECT_TRUE(WaitUntil([&] { return bar.value() == bar.maximum() && bar.maximum() > 0; }));

    // Runs only when the variable names a file. The filter set for the picture is taken off again,
    // since the checks below count all rows.
    if (const char* pszShot = std::getenv("TOLVANE_SCREENSHOT_HISTORY")) {
        history.SetFilterText(QStringLiteral("sender=127.0.0.1 current>=90"));
        history.ApplyFilter();
        QTest::qWait(200);
        history.grab().save(QString::fromLocal8Bit(pszShot));
        history.SetFilterText(QString());
        history.ApplyFilter();
    }

    // Scrolling away from the end is what pauses following. The rows still come in below, the
    // position stays at 0, and the label counts the 15 that arrived since.
    bar.setValue(0);
    EXPECT_FALSE(history.IsFollowing());
    SendFromThreeClients(5);
    ASSERT_TRUE(WaitForRows(history, 315));
    EXPECT_EQ(bar.value(), 0);
    EXPECT_EQ(history.PausedLabel().text(), "Paused: 15 new");
    history.JumpToNewest();
    EXPECT_TRUE(history.IsFollowing());
    // Checked without a wait: the jump has to move the bar before it returns.
    EXPECT_EQ(bar.value(), bar.maximum());
    SendFromThreeClients(1);
    ASSERT_TRUE(WaitForRows(history, 318));
    EXPECT_TRUE(WaitUntil([&] { return bar.value() == bar.maximum(); }));
}

// Sets good and wrong filters one after the other, so each step also shows what is left of the
// filter before it. The saved files are then checked against the rows of the last good filter.
TEST_F(HistoryWindowTest, FiltersByTermsAndMarksAWrongOne)
{
    SendFromThreeClients(50);
    CHistoryDlg& history = OpenHistory();
    ASSERT_TRUE(WaitForRows(history, 150));
    // Setting the text alone filters nothing; Return in the edit or a call of ApplyFilter puts it
    // in effect. Of the pump packages with current 0 to 49, those from 40 to 49 pass, which makes
    // 10.
    history.SetFilterText(QStringLiteral("tag=pump current>=40"));
    QTest::keyClick(&history.FilterEdit(), Qt::Key_Return);
    EXPECT_EQ(history.Model().rowCount(), 10);
    EXPECT_EQ(history.CountLabel().text(), "10 of 150 packages");
    EXPECT_EQ(Cell(history, 0, CHistoryModel::Current), "40");

    history.SetFilterText(QStringLiteral("tag=pump type=x"));
    // One wrong term refuses the whole filter: the tooltip gets the reason and the table keeps the
    // 10 rows of the last filter that was applied.
    EXPECT_FALSE(history.ApplyFilter());
    EXPECT_EQ(history.FilterEdit().toolTip(), "'x' is not a number");
    EXPECT_EQ(history.Model().rowCount(), 10);

    // New packages that pass come in; others do not.
    history.SetFilterText(QStringLiteral("tag=valve"));
    ASSERT_TRUE(history.ApplyFilter());
    EXPECT_EQ(history.FilterEdit().toolTip(), "");
    SendFromThreeClients(2);
    // Two more packages per client give the valve 50 + 2 = 52 rows, while the total behind them
    // grows by all six, from 150 to 156.
    ASSERT_TRUE(WaitForRows(history, 52));
    EXPECT_EQ(history.CountLabel().text(), "52 of 156 packages");

    // Save Rows As... writes what the filter lets through.
    const QString strCsv = m_dir.filePath(QStringLiteral("rows.csv"));
    const QString strJson = m_dir.filePath(QStringLiteral("rows.jsonl"));
    ASSERT_EQ(history.SaveRows(strCsv), "");
    ASSERT_EQ(history.SaveRows(strJson), "");
    EXPECT_EQ(history.MessageLabel().text(), "Wrote 52 rows to rows.jsonl");
    const QString strFirstSeq = Cell(history, 0, CHistoryModel::Seq);
    const QString strFirstConnection = Cell(history, 0, CHistoryModel::Connection);
    QFile csv(strCsv);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QList<QByteArray> csvLines = csv.readAll().split('\n');
    // The 52 rows, the heading, and the empty piece that split leaves after the last line feed.
    EXPECT_EQ(csvLines.size(), 54);
    EXPECT_TRUE(csvLines[0].startsWith("Seq,")) << csvLines[0].toStdString();
    // CSV lines end in carriage return and line feed; the split at the line feed leaves the
    // carriage return on the line.
    EXPECT_TRUE(csvLines[0].endsWith(",Connection,Check,Missing\r")) << csvLines[0].toStdString();
    EXPECT_TRUE(csvLines[1].startsWith(strFirstSeq.toUtf8() + ",")) << csvLines[1].toStdString();
    // The connection is looked up from the end, as the heading ends in Connection, Check, Missing.
    // An empty Check or Missing still has its comma, and trimmed takes off only the carriage
    // return.
    const QList<QByteArray> fields = csvLines[1].trimmed().split(',');
    ASSERT_GE(fields.size(), 3);
    EXPECT_EQ(fields[fields.size() - 3], strFirstConnection.toUtf8()) << csvLines[1].toStdString();
    QFile json(strJson);
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = json.readAll().split('\n');
    EXPECT_EQ(lines.size(), 53);  // and the empty rest after the last line feed
    EXPECT_TRUE(lines.front().startsWith("{\"seq\":" + strFirstSeq.toUtf8() + ",\"index\":")) << lines.front().toStdString();
    EXPECT_TRUE(lines.front().contains("\"tag\":\"valve\"")) << lines.front().toStdString();
    EXPECT_TRUE(lines.front().contains("\"connection\":" + strFirstConnection.toUtf8())) << lines.front().toStdString();
    // A folder that does not exist makes the save return the system's reason instead of an empty
    // string.
    EXPECT_NE(history.SaveRows(m_dir.filePath(QStringLiteral("no/such/rows.csv"))).indexOf("No such file"), -1);
}

// The menu pins the package it was opened on, while the rows under it change.
TEST_F(HistoryWindowTest, TheMenuActsOnThePackageItWasOpenedOn)
{
    SendFromThreeClients(20);
    CHistoryDlg& history = OpenHistory();
    ASSERT_TRUE(WaitForRows(history, 60));
    // Opening the menu on row 4 is what pins the package. The menu can be closed at once, since
    // the pin outlasts it and the actions below are called directly.
    history.ShowContextMenu(QPoint(0, 0), 4);
    history.ContextMenu().hide();
    const QString strPinned = Cell(history, 4, CHistoryModel::Seq);
    const QString strTag = Cell(history, 4, CHistoryModel::Tag);
    // Filtering out the pinned package's own tag takes it from the table, so row 4 is surely
    // another package when the copy is made.
    history.SetFilterText(QStringLiteral("tag!=") + strTag);
    ASSERT_TRUE(history.ApplyFilter());
    ASSERT_NE(Cell(history, 4, CHistoryModel::Seq), strPinned);
    history.CopyRow();
    // The copied row has its cells separated by tabs with Seq first, so the start of the text
    // tells which package was copied.
    EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith(strPinned + u'\t'))
        << QGuiApplication::clipboard()->text().toStdString();

    history.SetFilterText(QString());
    ASSERT_TRUE(history.ApplyFilter());
    // Pinned anew, because the rows before this point were those of the filter that has just been
    // taken off.
    history.ShowContextMenu(QPoint(0, 0), 4);
    history.ContextMenu().hide();
    SendFromThreeClients(1);
    ASSERT_TRUE(WaitForRows(history, 63));
    const QString strRowTag = Cell(history, 4, CHistoryModel::Tag);
    const QString strRowSender = Cell(history, 4, CHistoryModel::Sender);
    // On an empty filter the term stands alone; the next call adds its term after a blank and both
    // must hold. The filter is applied at once, without a separate ApplyFilter.
    history.FilterOn(CHistoryModel::Tag);
    EXPECT_EQ(history.FilterEdit().text(), "tag=" + strRowTag);
    history.FilterOn(CHistoryModel::Sender);
    EXPECT_EQ(history.FilterEdit().text().toStdString(),
              ("tag=" + strRowTag + " sender=" + strRowSender).toStdString());
    // The client of row 4 sent 20 packages and then one more.
    EXPECT_EQ(history.Model().rowCount(), 21);
    history.CopyDataAsHex();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "00 01 02 03");
}

// Closing the window ends the worker, then the session: the file is whole.
TEST_F(HistoryWindowTest, ClosingTheWindowLeavesACompleteFile)
{
    SendFromThreeClients(30);
    CHistoryDlg& history = OpenHistory();
    ASSERT_TRUE(WaitForRows(history, 90));
    // Closes the dialog as the user would. The reset then destroys it, so that nothing of the
    // program still holds the file when it is examined.
    m_pDlg->reject();
    m_pDlg.reset();
    // SQLite deletes the -wal file when the last connection to a database closes, so one left
    // behind would mean a connection that was still open or was not closed in order.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(m_path + "-wal")));
    EXPECT_EQ(SessionText(m_path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(SessionNumber(m_path, "SELECT count(*) FROM packages"), 90);
    // Ending the program closes the three connections in the file too, each with its 30 packages,
    // although the clients never hung up.
    EXPECT_EQ(SessionNumber(m_path, "SELECT count(*) FROM connections WHERE closed_us IS NOT NULL "
                                    "AND packages = 30"), 3);
    // The run has its stop time written as well, and there is just one, for the single start of
    // the server.
    EXPECT_EQ(SessionNumber(m_path, "SELECT count(*) FROM runs WHERE stopped_us IS NOT NULL"), 1);
}

// One transfer of five with its 3 left out, then a whole one: check=gap finds the package
// after the hole, and only a package of the whole transfer saves its data.
TEST_F(HistoryWindowTest, CheckColumnFilterAndTransferData)
{
    LoopbackClient& client = m_clients[0];
    ASSERT_TRUE(client.Connect(m_port));
    // The first four are the transfer without its 3, the other five the whole one. Each package
    // carries its own number and 0xEE as data, so the saved file shows which packages went in and
    // in what order.
    const int currents[] = {1, 2, 4, 5, 1, 2, 3, 4, 5};
    for (const int nCurrent : currents)
        ASSERT_TRUE(client.Send(MakePackage(3, "pump", 5, static_cast<std::uint16_t>(nCurrent),
                                            {static_cast<unsigned char>(nCurrent), 0xEE})));
    CHistoryDlg& history = OpenHistory();
    ASSERT_TRUE(WaitForRows(history, 9)) << history.Model().rowCount();
    EXPECT_EQ(Cell(history, 0, CHistoryModel::Check), "first");
    EXPECT_EQ(Cell(history, 1, CHistoryModel::Check), "");
    EXPECT_EQ(history.Model().headerData(CHistoryModel::Check, Qt::Horizontal, Qt::DisplayRole), "Check");
    // Row 2 is the package with current 4, which follows 2 and so has a check result worth a
    // colour; the brush comes from the palette and not from a fixed colour.
    EXPECT_EQ(history.Model().index(2, CHistoryModel::Check).data(Qt::ForegroundRole).value<QBrush>(),
              QGuiApplication::palette().brush(CHistoryModel::kCheckColorRole));

    history.SetFilterText(QStringLiteral("check=gap"));
    ASSERT_TRUE(history.ApplyFilter());
    ASSERT_TRUE(WaitForRows(history, 1));
    // From 2 to 4 one number is missing. The mark stands on the package after the hole, as the
    // missing one has no row.
    EXPECT_EQ(Cell(history, 0, CHistoryModel::Check), "gap (1 missing)");
    EXPECT_EQ(Cell(history, 0, CHistoryModel::Current), "4");
    history.ShowContextMenu(QPoint(0, 0), 0);
    // The package belongs to the transfer with the hole, so there is no whole data to save and the
    // action is off.
    EXPECT_FALSE(history.SaveTransferAction()->isEnabled());
    history.ContextMenu().hide();

    history.SetFilterText(QStringLiteral("transfer=complete"));
    ASSERT_TRUE(history.ApplyFilter());
    ASSERT_TRUE(WaitForRows(history, 5));
    // Row 2 is in the middle of the transfer, with current 3. The save must still start at the
    // transfer's first package.
    history.ShowContextMenu(QPoint(0, 0), 2);
    EXPECT_TRUE(history.SaveTransferAction()->isEnabled());
    history.ContextMenu().hide();
    const QString strPath = m_dir.filePath(QStringLiteral("transfer.bin"));
    QString strWritten;
    // The second argument receives the path really written, which is not always the one asked for,
    // as the cut transfer below shows.
    ASSERT_EQ(history.SaveTransferData(strPath, &strWritten), "");
    EXPECT_EQ(strWritten, strPath);
    QFile file(strPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The two data bytes of the five packages in the order of their numbers, 10 bytes in all, with
    // no header bytes between them.
    EXPECT_EQ(file.readAll(), QByteArray("\x01\xEE\x02\xEE\x03\xEE\x04\xEE\x05\xEE", 10));

    // A transfer of one package of 1200 data bytes, of which 1000 were kept: the file says so.
    ASSERT_TRUE(client.Send(MakePackage(3, "big", 1, 1, CountingData(1200))));
    history.SetFilterText(QStringLiteral("tag=big"));
    ASSERT_TRUE(history.ApplyFilter());
    // The filter is applied right after the send, so the package may not be in the file yet; each
    // try refreshes until the row is there.
    ASSERT_TRUE(WaitUntil([&] {
        history.Refresh();
        return history.Model().rowCount() == 1;
    }));
    // Pins the row without opening a menu; the two calls that follow work on the pinned package.
    history.PinRow(0);
    EXPECT_TRUE(history.PinnedTransferIsCut());
    ASSERT_EQ(history.SaveTransferData(m_dir.filePath(QStringLiteral("big.bin")), &strWritten), "");
    // The name asked for gets ".cut" added, so big.bin itself is not the file written.
    EXPECT_EQ(strWritten, m_dir.filePath(QStringLiteral("big.bin.cut")));
    EXPECT_EQ(QFileInfo(strWritten).size(), 1000);
}

// The layouts loaded from the window: values in the History and in Details, a filter on a
// field, and no values for the packages after the layouts were dropped.
TEST_F(HistoryWindowTest, ShowsAndFiltersTheValuesOfTheLayoutsInEffect)
{
    // The bad file names a type that does not exist, "u12". The good one applies to packages
    // tagged "pump" and gives the value 515 of its second field a name.
    const QString strBad = m_dir.filePath(QStringLiteral("bad.json"));
    const QString strGood = m_dir.filePath(QStringLiteral("layouts.json"));
    for (const auto& [strPath, text] :
         {std::pair{strBad, R"({"layouts": [{"fields": [{"name": "level", "at": 1, "as": "u12"}]}]})"},
          std::pair{strGood, R"({"layouts": [{"when": {"tag": "pump"}, "fields": [
              {"name": "level", "at": 1, "as": "u8"},
              {"name": "word", "at": 2, "as": "u16be", "names": {"515": "three"}}]}]})"}}) {
        QFile file(strPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    CLayoutsDlg& layouts = m_pDlg->ShowLayouts();
    // The message leads to the spot in the file by its path: first layout, first field, member
    // "as". After the refused load no layouts are in effect.
    EXPECT_NE(layouts.Load(strBad).indexOf(QStringLiteral("/layouts/0/fields/0/as: unknown type \"u12\"")), -1);
    EXPECT_EQ(m_pDlg->Layouts(), nullptr);
    ASSERT_EQ(layouts.Load(strGood), "");
    EXPECT_TRUE(layouts.LayoutsText().toPlainText().startsWith("tag \"pump\": level u8 at 1, word u16be at 2"));

    // Loaded before the packages are sent, as the values of a package come from the layouts in
    // effect when it arrived.
    SendFromThreeClients(10);
    CHistoryDlg& history = OpenHistory();
    ASSERT_TRUE(WaitForRows(history, 30));
    EXPECT_FALSE(history.Table().isColumnHidden(CHistoryModel::Values));
    int nPumpRow = -1;
    for (int nRow = 0; nRow < 30; ++nRow) {
        const bool bPump = Cell(history, nRow, CHistoryModel::Tag) == "pump";
        // The data is 00 01 02 03. The byte at 1 gives level 1; the two bytes at 2 are 02 03, big
        // endian 0x0203 = 515, shown by its name "three". Valve and meter packages have no layout
        // and an empty cell.
        EXPECT_EQ(Cell(history, nRow, CHistoryModel::Values), bPump ? "level=1 word=three" : "") << nRow;
        nPumpRow = bPump && nPumpRow < 0 ? nRow : nPumpRow;
    }
    // A named value can be asked for by name or by number, and a field's term combines with one on
    // the header. All four filters let through the same 10 pump packages.
    for (const char* pszFilter : {"level=1", "word=three", "word=515", "level>0 type=1"}) {
        history.SetFilterText(QString::fromLatin1(pszFilter));
        ASSERT_TRUE(history.ApplyFilter()) << pszFilter;
        EXPECT_EQ(history.CountLabel().text(), "10 of 30 packages") << pszFilter;
    }
    history.SetFilterText(QStringLiteral("level>x"));
    EXPECT_FALSE(history.ApplyFilter());
    EXPECT_EQ(history.FilterEdit().toolTip(), "'x' is not a number");

    // The refused filter left the rows of "level>0 type=1" in place, so row 0 is a pump package,
    // which has values to show.
    history.ShowContextMenu(QPoint(0, 0), 0);
    history.ContextMenu().hide();
    history.ShowDetails();
    CPackageTable& table = *static_cast<CPackageTable*>(m_pDlg->GetDlgItem(IDC_LIST_PACKAGES));
    // The same check from the main window's own table, where the tag is in column 3; the first
    // pump row is enough.
    for (int nRow = 0; nRow < table.model()->rowCount(); ++nRow) {
        if (table.model()->index(nRow, 3).data().toString() == "pump") {
            table.ShowDetails(nRow);
            break;
        }
    }
    // One Details window belongs to History and one to the main dialog. The search under the
    // dialog looks at direct children only, so that one further down under History would not be
    // counted twice.
    const QList<CPackageDetailsDlg*> details = history.findChildren<CPackageDetailsDlg*>() +
                                               m_pDlg->findChildren<CPackageDetailsDlg*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(details.size(), 2);
    for (const CPackageDetailsDlg* pDetails : details) {
        EXPECT_TRUE(pDetails->Text().contains(QStringLiteral("Values (layout for tag \"pump\"):\n"
                                                             "  level at 1    u8    01    = 1\n"
                                                             "  word  at 2    u16be 02 03 = three\n")))
            << pDetails->Text().toStdString();
    }

    // The layouts dropped: the packages after it have no values, those before keep theirs.
    layouts.UseNone();
    // Still applies to earlier packages although no layouts are loaded now: the 10 pump rows from
    // before keep level 1.
    history.SetFilterText(QStringLiteral("level=1"));
    ASSERT_TRUE(history.ApplyFilter());
    SendFromThreeClients(5);
    // Waits on the number of packages kept, 30 + 15 = 45, and not on the rows: these stay at 10
    // whether the new packages have come in or not.
    ASSERT_TRUE(WaitUntil([&] { return history.Model().KeptCount() == 45; }));
    history.Refresh();
    EXPECT_EQ(history.CountLabel().text(), "10 of 45 packages");
}

// Yesterday's session: found from the sessions folder or Recent Sessions, shown as an earlier
// one with a way back to the live session.
TEST_F(HistoryWindowTest, OpensEarlierSessionsFromTheSessionsFolderAndGoesBackToLive)
{
    SendFromThreeClients(2);
    CHistoryDlg& history = OpenHistory();
    ASSERT_TRUE(WaitForRows(history, 6));
    EXPECT_FALSE(history.IsEarlierSession());
    EXPECT_FALSE(history.EarlierBar().isVisible());

    EXPECT_EQ(history.SessionFolderPath(), QFile::decodeName(SessionFolder().c_str()));
    // Created here so that the file dialog has an existing folder to open in.
    ASSERT_TRUE(QDir().mkpath(history.SessionFolderPath()));
    QString strStartedIn;
    // OpenSessionFile shows a modal dialog and returns only when that is closed. The timer still
    // fires in the dialog's event loop, where it notes the folder and cancels, so it has to be
    // running before the call.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* pFileDlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            strStartedIn = pFileDlg->directory().absolutePath();
            pFileDlg->reject();
        }
    });
    poll.start(10);
    history.OpenSessionFile();
    poll.stop();
    EXPECT_EQ(strStartedIn, QDir(history.SessionFolderPath()).absolutePath());
    // Cancelling the file dialog leaves the live session on show.
    EXPECT_FALSE(history.IsEarlierSession());

    const QString strFolder = m_dir.filePath(QStringLiteral("sessions"));
    ASSERT_TRUE(QDir().mkpath(strFolder));
    // Made from local date and time, so the texts expected below hold in any time zone.
    // Milliseconds times 1000 give the microseconds the session file uses.
    const std::int64_t nOlderUs = QDateTime(QDate(2027, 1, 1), QTime(9, 5, 0)).toMSecsSinceEpoch() * 1000;
    const std::int64_t nEarlierUs = QDateTime(QDate(2027, 1, 2), QTime(11, 44, 7)).toMSecsSinceEpoch() * 1000;
    WriteEarlierSession(strFolder, nOlderUs, 1);
    WriteEarlierSession(strFolder, nEarlierUs, 4);
    // The folder has to be set before the menu is filled, as the entries come from the session
    // files found in it.
    history.SetSessionFolder(strFolder);
    history.FillRecentMenu();
    const QList<QAction*> recent = history.RecentMenu().actions();
    // The two files were written oldest first, but the menu lists the newest first: 2 January with
    // 4 packages, then 1 January with the singular "1 package".
    ASSERT_EQ(recent.size(), 2);
    EXPECT_TRUE(recent[0]->text().startsWith(QStringLiteral("2027-01-02 11:44:07 - 4 packages - ")))
        << recent[0]->text().toStdString();
    EXPECT_TRUE(recent[1]->text().contains(QStringLiteral("1 package -"))) << recent[1]->text().toStdString();

    // Choosing the entry replaces the rows in the same window; the title, the bar and the
    // read-only note change with it.
    recent[0]->trigger();
    ASSERT_TRUE(WaitForRows(history, 4));
    EXPECT_TRUE(history.IsEarlierSession());
    EXPECT_TRUE(history.EarlierBar().isVisible());
    auto* pLabel = history.EarlierBar().findChild<QLabel*>();
    ASSERT_NE(pLabel, nullptr);
    EXPECT_EQ(pLabel->text(), "Earlier session of 2027-01-02 11:44, read only");
    EXPECT_EQ(history.windowTitle(), "History \u2014 earlier session of 2027-01-02 11:44:07 (read only)");
    EXPECT_EQ(Cell(history, 0, CHistoryModel::Tag), "old");

    auto* pBack = history.EarlierBar().findChild<QPushButton*>();
    ASSERT_NE(pBack, nullptr);
    // The way back is the button in the bar. The six live rows return, and the bar and the title
    // go back to what they were.
    QTest::mouseClick(pBack, Qt::LeftButton);
    ASSERT_TRUE(WaitForRows(history, 6));
    EXPECT_FALSE(history.IsEarlierSession());
    EXPECT_FALSE(history.EarlierBar().isVisible());
    EXPECT_TRUE(history.windowTitle().startsWith(QStringLiteral("History \u2014 session of 2025-12-2")));
}

// A client in the Clients window leads to its packages in History.
TEST_F(HistoryWindowTest, AClientOpensHistoryFilteredOnItsConnection)
{
    SendFromThreeClients(10);
    CClientsDlg& clients = m_pDlg->Tools().ShowClients();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&clients));
    QTableView& table = clients.Table();
    // The list fills as the connections are noticed, so the test waits for all three before it
    // takes positions from the rows.
    ASSERT_TRUE(WaitUntil([&] { return table.model()->rowCount() == 3; }));
    EXPECT_EQ(table.model()->headerData(2, Qt::Horizontal).toString(), "State");
    // The sender in full: its column is as wide as its text needs.
    const QString strSender = table.model()->index(1, CClientsModel::Sender).data().toString();
    // The width may be set only after the texts have come in, so the comparison is repeated until
    // it holds.
    EXPECT_TRUE(WaitUntil([&] {
        return table.columnWidth(CClientsModel::Sender) >= table.fontMetrics().horizontalAdvance(strSender);
    })) << table.columnWidth(CClientsModel::Sender);

    // Read from the row rather than taken as 2, because the filter must name the connection that
    // was clicked, whatever its number.
    const QString strNumber = table.model()->index(1, CClientsModel::Number).data().toString();
    const QRect rect = table.visualRect(table.model()->index(1, CClientsModel::Sender));
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(table.viewport(), Qt::LeftButton, {}, rect.center());
    // The window was not opened by the test: the double-click created it and filled in the filter.
    CHistoryDlg* pHistory = m_pDlg->HistoryWindow();
    ASSERT_NE(pHistory, nullptr);
    EXPECT_EQ(pHistory->FilterEdit().text(), "connection=" + strNumber);
    ASSERT_TRUE(WaitForRows(*pHistory, 10));
    EXPECT_EQ(Cell(*pHistory, 9, CHistoryModel::Sender), strSender);

    // Enter on another client does the same, and new packages of it come in.
    table.setFocus();
    table.setCurrentIndex(table.model()->index(2, 0));
    // Works on the current row, set to 2 just above, and replaces the filter of the first client
    // instead of adding to it.
    QTest::keyClick(&table, Qt::Key_Return);
    const QString strOther = table.model()->index(2, CClientsModel::Number).data().toString();
    EXPECT_EQ(pHistory->FilterEdit().text(), "connection=" + strOther);
    SendFromThreeClients(2);
    // The 10 packages sent at the start and the 2 sent since; those of the other two clients stay
    // out.
    ASSERT_TRUE(WaitForRows(*pHistory, 12));
    EXPECT_EQ(Cell(*pHistory, 0, CHistoryModel::Connection), strOther);
}

// Two clients side by side: a list, a term turned round, and the row menu's connection.
TEST_F(HistoryWindowTest, CompareClientsWithListsNotAndTheRowsConnection)
{
    SendFromThreeClients(20);
    CHistoryDlg& history = OpenHistory();
    ASSERT_TRUE(WaitForRows(history, 60));
    history.SetFilterText(QStringLiteral("type=1,3"));
    QTest::keyClick(&history.FilterEdit(), Qt::Key_Return);
    // A comma list passes when one of its values fits: types 1 and 3 are two of the three clients,
    // 20 packages each.
    EXPECT_EQ(history.CountLabel().text(), "40 of 60 packages");
    for (int nRow = 0; nRow < 40; ++nRow)
        ASSERT_NE(Cell(history, nRow, CHistoryModel::Type), "2") << nRow;
    // The "not" turns round the one term after it. Types other than 1 and 3 leave the valve, and
    // current<5 keeps its 0 to 4, so 5 rows remain.
    history.SetFilterText(QStringLiteral("not type=1,3 current<5"));
    ASSERT_TRUE(history.ApplyFilter());
    EXPECT_EQ(history.Model().rowCount(), 5);
    EXPECT_EQ(Cell(history, 0, CHistoryModel::Tag), kTags[1]);

    history.SetFilterText(QString());
    ASSERT_TRUE(history.ApplyFilter());
    const QString strConnection = Cell(history, 7, CHistoryModel::Connection);
    history.ShowContextMenu(QPoint(0, 0), 7);
    history.ContextMenu().hide();
    history.FilterOn(CHistoryModel::Connection);
    EXPECT_EQ(history.FilterEdit().text(), "connection=" + strConnection);
    // Applied as soon as it is chosen, leaving the 20 packages of that one connection.
    EXPECT_EQ(history.Model().rowCount(), 20);

    // The tint tells the connections apart and leaves the texts alone.
    EXPECT_FALSE(history.HasConnectionTint());
    // The tint is worked out from the table's base colour and the connection number, so two
    // connections must differ on the same base.
    const QColor base = history.Table().palette().color(QPalette::Base);
    EXPECT_NE(CConnectionTintDelegate::Tint(base, 1), CConnectionTintDelegate::Tint(base, 2));
    history.SetConnectionTint(true);
    EXPECT_TRUE(history.HasConnectionTint());
    // The filter on the connection is still on, so row 0 must show the same number as before the
    // tint.
    EXPECT_EQ(Cell(history, 0, CHistoryModel::Connection), strConnection);
}

// What a sqlite3 user sees in the live file while the clients are still connected.
TEST_F(HistoryWindowTest, TheLiveFileCountsOpenConnectionsAndFindsTagsAsText)
{
    SendFromThreeClients(25);
    // The worker writes the packages some time after they were sent, so the number is asked for
    // until it fits.
    EXPECT_TRUE(WaitForSessionNumber(m_path, "SELECT count(*) FROM packages", 75));
    // A connection's package count is kept up to date in the file while it is open, not just
    // written at the close.
    EXPECT_TRUE(WaitForSessionNumber(
        m_path, "SELECT count(*) FROM connections WHERE closed_us IS NULL AND packages = 25", 3));
    // A package is 24 bytes besides its 4 data bytes, so 75 packages make 2100 bytes.
    EXPECT_EQ(SessionNumber(m_path, "SELECT sum(bytes_in) FROM connections"), 75 * (24 + 4));
    SendFromThreeClients(5);
    EXPECT_TRUE(WaitForSessionNumber(
        m_path, "SELECT count(*) FROM connections WHERE closed_us IS NULL AND packages = 30", 3));

    EXPECT_EQ(SessionNumber(m_path, "SELECT count(*) FROM rows WHERE tag_text = 'pump'"), 30);
    // The stored tag is a blob of 16 bytes filled up with zeros: "pump" and 12 more. In SQLite a
    // blob never equals a text, hence the cast here and the tag_text column for searching by plain
    // text.
    EXPECT_EQ(SessionNumber(m_path, "SELECT count(*) FROM packages WHERE tag = CAST('pump' || zeroblob(12) AS BLOB)"), 30);
    // The view offers the row number under two names. The double quotes are needed because index
    // is a keyword in SQL.
    EXPECT_EQ(SessionNumber(m_path, "SELECT count(*) FROM rows WHERE row_index = \"index\" AND row_index > 0"), 90);

    // At the close the connection's own totals stand, counted once.
    for (LoopbackClient& client : m_clients)
        client.Close();
    // The totals written at the close replace the running ones. Were they added, the count would
    // be 60 instead of 30.
    EXPECT_TRUE(WaitForSessionNumber(
        m_path, "SELECT count(*) FROM connections WHERE closed_us IS NOT NULL AND packages = 30", 3));
    EXPECT_EQ(SessionNumber(m_path, "SELECT sum(bytes_in) FROM connections"), 90 * (24 + 4));
}

// Under a larger font too, no column cuts its text (the time keeps its milliseconds).
TEST_F(HistoryWindowTest, ColumnsFitTheirTextsInAnyFont)
{
    SendFromThreeClients(1);
    CHistoryDlg& history = OpenHistory();
    ASSERT_TRUE(WaitForRows(history, 3));
    // 0 keeps the font the window opened with; 17 sets a larger one on the open window, so the
    // columns have to adapt while they hold rows.
    for (int nPointSize : {0, 17}) {
        if (nPointSize != 0) {
            QFont font = history.font();
            font.setPointSize(nPointSize);
            history.setFont(font);
        }
        // Taken after the font change, as metrics obtained before would still measure the old
        // font.
        const QFontMetrics metrics = history.Table().fontMetrics();
        for (int nColumn : {CHistoryModel::Seq, CHistoryModel::Sender, CHistoryModel::Time, CHistoryModel::Tag}) {
            const QString strText = Cell(history, 2, nColumn);
            const QString strHeading = history.Model().headerData(nColumn, Qt::Horizontal, Qt::DisplayRole).toString();
            EXPECT_GT(history.Table().columnWidth(nColumn), metrics.horizontalAdvance(strText))
                << nPointSize << " " << strText.toStdString();
            // The heading is measured with the header's own font, which can differ from that of
            // the cells.
            EXPECT_GT(history.Table().columnWidth(nColumn),
                      history.Table().horizontalHeader()->fontMetrics().horizontalAdvance(strHeading));
        }
    }
}

// Nothing to hold still: a click on an empty History pauses nothing.
TEST_F(HistoryWindowTest, AnEmptyHistoryIsNeverPaused)
{
    // No package is sent, so the click hits an empty viewport. With rows, following could stop
    // there; without them the label must stay empty and following on.
    CHistoryDlg& history = OpenHistory();
    QTest::mouseClick(history.Table().viewport(), Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(history.PausedLabel().text(), "");
    EXPECT_TRUE(history.IsFollowing());
}

namespace {

// A session file of three packages, then changed by `pszSql` as someone else's file could be.
struct HostileFile {
    // Also used as the name of the test instance, so it must be unique and made of letters, digits
    // and underscores.
    const char* pszName;
    // May hold several statements; they run on a finished file, after the store has closed it.
    const char* pszSql;
    const char* pszError;  // "" when the file opens
    int nRows;             // shown once open
    // Compared only for files that open; a refused one ends the test before.
    const char* pszCount;
};

// Refused are files whose packages or connections table is a view, lacks a needed column, has
// computed data or does not have its number as key. Extra columns, a changed transfers table or a
// computed check column do not matter. The last two move seq far out: 3000000000 is beyond a
// 32-bit int, so rows cannot be numbered by it.
const HostileFile kHostileFiles[] = {
    {"EndlessView",
     "DROP TABLE packages; CREATE VIEW packages AS WITH RECURSIVE n(seq) AS "
     "(SELECT 1 UNION ALL SELECT seq + 1 FROM n) SELECT seq, 1 AS connection, 1 AS row_index, "
     "0 AS arrival_us, 1 AS type, x'00' AS tag, 1 AS total, 1 AS current, 0 AS data_length, "
     "x'' AS data FROM n",
     SessionReader::kNotASession, 0, ""},
    {"ComputedData",
     "DROP TABLE packages; CREATE TABLE packages(seq INTEGER PRIMARY KEY, connection INTEGER, "
     "row_index INTEGER, arrival_us INTEGER, type INTEGER, tag BLOB, total INTEGER, "
     "current INTEGER, data_length INTEGER, data BLOB AS (zeroblob(900000000)))",
     SessionReader::kNotASession, 0, ""},
    {"MissingColumn", "DROP VIEW rows; ALTER TABLE packages DROP COLUMN data", SessionReader::kNotASession, 0, ""},
    {"SeqNotTheRowId",
     "DROP TABLE packages; CREATE TABLE packages(seq TEXT, connection INTEGER, row_index INTEGER, "
     "arrival_us INTEGER, type INTEGER, tag BLOB, total INTEGER, current INTEGER, "
     "data_length INTEGER, data BLOB)",
     SessionReader::kNotASession, 0, ""},
    {"ConnectionNotTheKey",
     "DROP TABLE connections; CREATE TABLE connections(connection INTEGER, sender TEXT, "
     "opened_us INTEGER)",
     SessionReader::kNotASession, 0, ""},
    {"ColumnsAndTablesOfALaterVersion",
     "ALTER TABLE packages ADD COLUMN later TEXT; DROP TABLE transfers; "
     "CREATE TABLE transfers(id INTEGER)", "",
     3, "3 of 3 packages"},
    {"ComputedCheck",
     "ALTER TABLE packages DROP COLUMN check_result; "
     "ALTER TABLE packages ADD COLUMN check_result TEXT AS (hex(zeroblob(900000000)))",
     "", 3, "3 of 3 packages"},
    {"SeqFarOut", "UPDATE packages SET seq = 3000000000 WHERE seq = 2", "", 3, "3 of 3 packages"},
    {"OnePackageFarOut", "DELETE FROM packages WHERE seq < 3; UPDATE packages SET seq = 2000000000",
     "", 1, "1 of 1 package"},
};

// Found by GoogleTest through its name, so a failure prints the name of the case instead of the
// bytes of the struct.
void PrintTo(const HostileFile& file, std::ostream* pOut) { *pOut << file.pszName; }

class HostileSessionTest : public ::testing::TestWithParam<HostileFile> {};

// Refused at once with the reason, or shown with the rows the file really holds.
TEST_P(HostileSessionTest, IsRefusedOrShownAsItIs)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("s.sqlite")).toStdString();
    {
        // The block closes both the store and the database handle before History opens the file.
        SessionStore store;
        ASSERT_TRUE(store.Start(path));
        const std::vector<unsigned char> bytes = MakeCountingPackage("far", 4);
        for (int i = 1; i <= 3; ++i) {
            PackageRecord record;
            record.nConnection = 1;
            record.nPackageIndex = i;
            record.pBytes = bytes.data();
            store.Package(record);
        }
        // The store must have written and released everything before the second handle changes the
        // tables under it.
        ASSERT_TRUE(store.Stop());
        SqliteDb db;
        ASSERT_TRUE(db.Open(path, true));
        ASSERT_TRUE(db.Exec(GetParam().pszSql)) << db.LastError();
    }
    // Without a parent and never shown: opening a session file does not need the main dialog.
    CHistoryDlg history(nullptr);
    EXPECT_EQ(history.OpenSession(QString::fromStdString(path)).toStdString(), GetParam().pszError);
    EXPECT_EQ(history.Model().rowCount(), GetParam().nRows);
    // A refused file has no rows, so there is no last row to look at.
    if (GetParam().nRows == 0)
        return;
    EXPECT_EQ(history.CountLabel().text().toStdString(), GetParam().pszCount);
    // The last row is where a mix-up of row and seq would show: with the seqs 1, 3 and 3000000000
    // row 2 must read the package numbered 3000000000, and find its tag.
    const int nLast = GetParam().nRows - 1;
    EXPECT_EQ(history.Model().index(nLast, CHistoryModel::Seq).data().toString(),
              QString::number(history.Model().SeqOfRow(nLast)));
    EXPECT_EQ(history.Model().index(nLast, CHistoryModel::Tag).data().toString(), QStringLiteral("far"));
}

INSTANTIATE_TEST_SUITE_P(Files, HostileSessionTest, ::testing::ValuesIn(kHostileFiles),
                         [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace

// A value past the bound is not read, and a query that runs past its bound ends with the
// reason.
TEST(HostileSession, ABlobTooLargeOrAQueryTooLongEndsWithTheReason)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("s.sqlite")).toStdString();
    {
        SessionStore store;
        // Started and stopped at once, just to get a session file with its tables; the rows are
        // put in by SQL below.
        ASSERT_TRUE(store.Start(path));
        ASSERT_TRUE(store.Stop());
        SqliteDb db;
        ASSERT_TRUE(db.Open(path, true));
        // Makes 20000 small packages, enough work for a query to run past its bound, and gives
        // number 5 alone a data blob of 2000000 bytes.
        ASSERT_TRUE(db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                            "WHERE i < 20000) INSERT INTO packages(seq, tag, data) "
                            "SELECT i, x'00', x'01' FROM n; "
                            "UPDATE packages SET data = zeroblob(2000000) WHERE seq = 5"));
    }
    SessionReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.LastError();
    std::vector<HistoryRow> rows;
    // The row with the large blob makes the read fail. The next row is read with the same reader,
    // so one refusal does not spoil it for the rows after.
    EXPECT_FALSE(reader.RowsInRange(5, 5, rows));
    EXPECT_TRUE(reader.RowsInRange(6, 6, rows));
    // With a bound of 0 ms the search through the 20000 rows is over its time from the start and
    // has to give up with a reason instead of a partial success.
    reader.SetQueryBound(0ms);
    std::vector<std::int64_t> seqs;
    EXPECT_FALSE(reader.MatchingSeqs(SessionFilter{}, 0, seqs));
    EXPECT_EQ(reader.LastError(), SessionReader::kNotASession);
}

// The History of a session whose disk fills says so below the table until there is room.
TEST(HistorySessionTrouble, AFullDiskIsToldBelowTheTableUntilThereIsRoom)
{
    QTemporaryDir dir;
    // Mounted inside dir and declared before the store and the window, so both are gone before the
    // small file system is.
    SmallFileSystem small(dir.filePath(QStringLiteral("small")).toStdString(), "2m");
    if (!small.Mounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string path = dir.filePath(QStringLiteral("small/s.sqlite")).toStdString();
    SessionStore store;
    ASSERT_TRUE(store.Start(path));
    CHistoryDlg history(nullptr);
    history.SetLiveSession(QString::fromStdString(path), 0);
    ASSERT_TRUE(history.Model().IsOpen());
    // The source refers to the store, which is declared before the window and therefore outlives
    // it.
    history.SetTroubleSource([&] {
        return CHistoryDlg::TroubleLine(QString::fromStdString(store.Trouble()), store.FileDeleted());
    });
    const std::vector<unsigned char> bytes = MakeCountingPackage("full", 1000);
    // Each try sends one more package, because the trouble appears and goes away only through
    // attempts to write. The window is never shown, so the label is asked whether it would be
    // visible in it.
    const auto pushAndRefresh = [&] {
        PackageRecord record;
        record.pBytes = bytes.data();
        store.Package(record);
        history.Refresh();
        return history.TroubleLabel().isVisibleTo(&history);
    };
    // Takes up the room that is left, so the packages sent next have nowhere to go.
    SmallFileSystem::FillWith(dir.filePath(QStringLiteral("small/filler")).toStdString());
    ASSERT_TRUE(WaitUntil(pushAndRefresh));
    EXPECT_EQ(history.TroubleLabel().text(),
              QStringLiteral("The session file cannot be written: database or disk is full; "
                             "packages are lost until it can"));
    QFile::remove(dir.filePath(QStringLiteral("small/filler")));
    // Packages go on being sent after the filler is removed, and the line disappears once writing
    // works again.
    EXPECT_TRUE(WaitUntil([&] { return !pushAndRefresh(); }));
}

// The count runs on a thread of its own: a count that outlasts the open comes in later, the
// rows with it, and a window closed while it runs ends it.
TEST(HistoryCount, ACountThatOutlastsTheOpenComesInLater)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("s.sqlite")).toStdString();
    {
        SessionStore store;
        ASSERT_TRUE(store.Start(path));
        const std::vector<unsigned char> bytes = MakeCountingPackage("late", 4);
        for (int i = 1; i <= 500; ++i) {
            PackageRecord record;
            record.nPackageIndex = i;
            record.pBytes = bytes.data();
            store.Package(record);
        }
        ASSERT_TRUE(store.Stop());
        SqliteDb db;
        ASSERT_TRUE(db.Open(path, true));
        // Leaves the odd numbers 1 to 499, so row n holds seq 2n + 1 and the rows cannot be told
        // from the highest number.
        ASSERT_TRUE(db.Exec("DELETE FROM packages WHERE seq % 2 = 0"));
    }
    CHistoryDlg history(nullptr);
    // Set before the open: with no time to wait for the count, OpenSession returns while it may
    // still be running, and still reports success.
    history.Model().SetCountWait(std::chrono::milliseconds(0));
    EXPECT_EQ(history.OpenSession(QString::fromStdString(path)), QString());
    ASSERT_TRUE(WaitUntil([&] { return !history.Model().IsCounting(); }));
    EXPECT_EQ(history.Model().rowCount(), 250);
    // The last of 250 rows is 2 x 249 + 1 = 499.
    EXPECT_EQ(history.Model().SeqOfRow(249), 499);
    EXPECT_EQ(history.CountLabel().text(), QStringLiteral("250 of 250 packages"));

    // Closed straight after the open, with the count possibly under way. There is nothing to
    // compare: the test passes when the destructor returns without hanging or crashing.
    auto pClosed = std::make_unique<CHistoryDlg>(nullptr);
    pClosed->Model().SetCountWait(std::chrono::milliseconds(0));
    pClosed->OpenSession(QString::fromStdString(path));
    pClosed.reset();
}
