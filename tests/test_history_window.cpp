// The History window over the session file of the real dialog and its worker.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/LoopbackClient.h"
#include "tests/SessionFileCheck.h"
#include "tests/support/TestPackages.h"
#include "server/WindowOps.h"
#include "tests/DialogTestTools.h"
#include "ui/HistoryDlg.h"
#include "ui/LayoutsDlg.h"
#include "ui/PackageDetailsDlg.h"
#include "ui/TolvaneDlg.h"

using namespace std::chrono_literals;

namespace {

const char* const kTags[] = {"pump", "valve", "meter"};

class HistoryWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_strOldDir = QDir::currentPath();
        QDir::setCurrent(m_dir.path());
        m_path = m_dir.filePath(QStringLiteral("session.sqlite")).toStdString();
        m_pDlg = std::make_unique<CTolvaneDlg>();
        ASSERT_EQ(m_pDlg->StartSession(QString::fromStdString(m_path), 1766300000000000), "");
        ASSERT_TRUE(ShowActive(*m_pDlg));
        m_port = FreePort();
        static_cast<QLineEdit*>(m_pDlg->GetDlgItem(IDC_EDIT_PORT))->setText(QString::number(m_port));
        static_cast<QPushButton*>(m_pDlg->GetDlgItem(IDC_BUTTON_SERVER))->click();
    }
    void TearDown() override
    {
        m_pDlg.reset();
        QDir::setCurrent(m_strOldDir);
    }

    // `nEach` packages from each of three clients, taking turns: client c sends tag kTags[c].
    void SendFromThreeClients(int nEach)
    {
        for (LoopbackClient& client : m_clients) {
            if (!client.Connected()) {
                ASSERT_TRUE(client.Connect(m_port));
            }
        }
        for (int n = 0; n < nEach; ++n) {
            for (int c = 0; c < 3; ++c)
                ASSERT_TRUE(m_clients[c].Send(MakePackage(static_cast<std::uint16_t>(c + 1), kTags[c], 9,
                                                          static_cast<std::uint16_t>(n), CountingData(4))));
        }
        m_nSent += 3 * nEach;
    }

    CHistoryDlg& OpenHistory()
    {
        m_pDlg->ShowHistory();
        CHistoryDlg* pHistory = m_pDlg->HistoryWindow();
        EXPECT_NE(pHistory, nullptr);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(pHistory));
        return *pHistory;
    }

    bool WaitForRows(CHistoryDlg& history, int nRows)
    {
        return WaitUntil([&] { return history.Model().rowCount() == nRows; });
    }

    static QString Cell(CHistoryDlg& history, int nRow, int nColumn)
    {
        return history.Model().index(nRow, nColumn).data().toString();
    }

    QTemporaryDir m_dir;
    QString m_strOldDir;
    std::string m_path;
    std::unique_ptr<CTolvaneDlg> m_pDlg;
    std::uint16_t m_port = 0;
    LoopbackClient m_clients[3];
    int m_nSent = 0;
};

}  // namespace

TEST_F(HistoryWindowTest, KeepsEveryPackageFollowsAndPausesWhenScrolledUp)
{
    // On an empty table too.
    CPackageTable& table = *static_cast<CPackageTable*>(m_pDlg->GetDlgItem(IDC_LIST_PACKAGES));
    table.ShowContextMenu(QPoint(0, 0), -1);
    EXPECT_TRUE(m_pDlg->GetHistoryAction()->isEnabled());
    EXPECT_TRUE(table.ContextMenu().actions().contains(m_pDlg->GetHistoryAction()));
    table.ContextMenu().hide();

    SendFromThreeClients(100);
    CHistoryDlg& history = OpenHistory();
    EXPECT_TRUE(history.windowTitle().startsWith(QStringLiteral("History \u2014 session of 2025-12-2")))
        << history.windowTitle().toStdString();
    ASSERT_TRUE(WaitForRows(history, 300)) << history.Model().rowCount();
    EXPECT_EQ(history.CountLabel().text(), "300 of 300 packages");
    EXPECT_FALSE(history.NotKeptLabel().isVisible());
    EXPECT_EQ(Cell(history, 0, CHistoryModel::Seq), "1");
    // The clients send side by side; each row's sender is the client of its tag.
    for (int nRow : {0, 1, 150, 299}) {
        const QString strTag = Cell(history, nRow, CHistoryModel::Tag);
        const int c = strTag == "pump" ? 0 : strTag == "valve" ? 1 : 2;
        EXPECT_EQ(Cell(history, nRow, CHistoryModel::Sender).toStdString(),
                  "127.0.0.1:" + std::to_string(m_clients[c].LocalPort()));
    }
    EXPECT_EQ(Cell(history, 299, CHistoryModel::Current), "99");
    EXPECT_EQ(Cell(history, 299, CHistoryModel::Data), "00 01 02 03");
    QScrollBar& bar = *history.Table().verticalScrollBar();
    EXPECT_TRUE(WaitUntil([&] { return bar.value() == bar.maximum() && bar.maximum() > 0; }));

    if (const char* pszShot = std::getenv("TOLVANE_SCREENSHOT_HISTORY")) {
        history.SetFilterText(QStringLiteral("sender=127.0.0.1 current>=90"));
        history.ApplyFilter();
        QTest::qWait(200);
        history.grab().save(QString::fromLocal8Bit(pszShot));
        history.SetFilterText(QString());
        history.ApplyFilter();
    }

    bar.setValue(0);
    EXPECT_FALSE(history.IsFollowing());
    SendFromThreeClients(5);
    ASSERT_TRUE(WaitForRows(history, 315));
    EXPECT_EQ(bar.value(), 0);
    EXPECT_EQ(history.PausedLabel().text(), "Paused: 15 new");
    history.JumpToNewest();
    EXPECT_TRUE(history.IsFollowing());
    EXPECT_EQ(bar.value(), bar.maximum());
    SendFromThreeClients(1);
    ASSERT_TRUE(WaitForRows(history, 318));
    EXPECT_TRUE(WaitUntil([&] { return bar.value() == bar.maximum(); }));
}

TEST_F(HistoryWindowTest, FiltersByTermsAndMarksAWrongOne)
{
    SendFromThreeClients(50);
    CHistoryDlg& history = OpenHistory();
    ASSERT_TRUE(WaitForRows(history, 150));
    history.SetFilterText(QStringLiteral("tag=pump current>=40"));
    QTest::keyClick(&history.FilterEdit(), Qt::Key_Return);
    EXPECT_EQ(history.Model().rowCount(), 10);
    EXPECT_EQ(history.CountLabel().text(), "10 of 150 packages");
    EXPECT_EQ(Cell(history, 0, CHistoryModel::Current), "40");

    history.SetFilterText(QStringLiteral("tag=pump type=x"));
    EXPECT_FALSE(history.ApplyFilter());
    EXPECT_EQ(history.FilterEdit().toolTip(), "'x' is not a number");
    EXPECT_EQ(history.Model().rowCount(), 10);

    // New packages that pass come in; others do not.
    history.SetFilterText(QStringLiteral("tag=valve"));
    ASSERT_TRUE(history.ApplyFilter());
    EXPECT_EQ(history.FilterEdit().toolTip(), "");
    SendFromThreeClients(2);
    ASSERT_TRUE(WaitForRows(history, 52));
    EXPECT_EQ(history.CountLabel().text(), "52 of 156 packages");

    // Save Rows As... writes what the filter lets through.
    const QString strCsv = m_dir.filePath(QStringLiteral("rows.csv"));
    const QString strJson = m_dir.filePath(QStringLiteral("rows.jsonl"));
    ASSERT_EQ(history.SaveRows(strCsv), "");
    ASSERT_EQ(history.SaveRows(strJson), "");
    QFile csv(strCsv);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    EXPECT_EQ(csv.readAll().count("\r\n"), 53);
    QFile json(strJson);
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = json.readAll().split('\n');
    EXPECT_EQ(lines.size(), 53);  // and the empty rest after the last line feed
    EXPECT_TRUE(lines.front().contains("\"tag\":\"valve\"")) << lines.front().toStdString();
    EXPECT_NE(history.SaveRows(m_dir.filePath(QStringLiteral("no/such/rows.csv"))).indexOf("No such file"), -1);
}

// The menu pins the package it was opened on, while the rows under it change.
TEST_F(HistoryWindowTest, TheMenuActsOnThePackageItWasOpenedOn)
{
    SendFromThreeClients(20);
    CHistoryDlg& history = OpenHistory();
    ASSERT_TRUE(WaitForRows(history, 60));
    history.ShowContextMenu(QPoint(0, 0), 4);
    history.ContextMenu().hide();
    const QString strPinned = Cell(history, 4, CHistoryModel::Seq);
    const QString strTag = Cell(history, 4, CHistoryModel::Tag);
    history.SetFilterText(QStringLiteral("tag!=") + strTag);
    ASSERT_TRUE(history.ApplyFilter());
    ASSERT_NE(Cell(history, 4, CHistoryModel::Seq), strPinned);
    history.CopyRow();
    EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith(strPinned + u'\t'))
        << QGuiApplication::clipboard()->text().toStdString();

    history.SetFilterText(QString());
    ASSERT_TRUE(history.ApplyFilter());
    history.ShowContextMenu(QPoint(0, 0), 4);
    history.ContextMenu().hide();
    SendFromThreeClients(1);
    ASSERT_TRUE(WaitForRows(history, 63));
    const QString strRowTag = Cell(history, 4, CHistoryModel::Tag);
    const QString strRowSender = Cell(history, 4, CHistoryModel::Sender);
    history.FilterOn(CHistoryModel::Tag);
    EXPECT_EQ(history.FilterEdit().text(), "tag=" + strRowTag);
    history.FilterOn(CHistoryModel::Sender);
    EXPECT_EQ(history.FilterEdit().text().toStdString(),
              ("tag=" + strRowTag + " sender=" + strRowSender).toStdString());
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
    m_pDlg->reject();
    m_pDlg.reset();
    EXPECT_FALSE(QFile::exists(QString::fromStdString(m_path + "-wal")));
    EXPECT_EQ(SessionText(m_path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(SessionNumber(m_path, "SELECT count(*) FROM packages"), 90);
    EXPECT_EQ(SessionNumber(m_path, "SELECT count(*) FROM connections WHERE closed_us IS NOT NULL "
                                    "AND packages = 30"), 3);
    EXPECT_EQ(SessionNumber(m_path, "SELECT count(*) FROM runs WHERE stopped_us IS NOT NULL"), 1);
}

// The layouts loaded from the window: values in the History and in Details, a filter on a
// field, and no values for the packages after the layouts were dropped.
TEST_F(HistoryWindowTest, ShowsAndFiltersTheValuesOfTheLayoutsInEffect)
{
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
    EXPECT_NE(layouts.Load(strBad).indexOf(QStringLiteral("/layouts/0/fields/0/as: unknown type \"u12\"")), -1);
    EXPECT_EQ(m_pDlg->Layouts(), nullptr);
    ASSERT_EQ(layouts.Load(strGood), "");
    EXPECT_TRUE(layouts.LayoutsText().toPlainText().startsWith("tag \"pump\": level u8 at 1, word u16be at 2"));

    SendFromThreeClients(10);
    CHistoryDlg& history = OpenHistory();
    ASSERT_TRUE(WaitForRows(history, 30));
    EXPECT_FALSE(history.Table().isColumnHidden(CHistoryModel::Values));
    int nPumpRow = -1;
    for (int nRow = 0; nRow < 30; ++nRow) {
        const bool bPump = Cell(history, nRow, CHistoryModel::Tag) == "pump";
        EXPECT_EQ(Cell(history, nRow, CHistoryModel::Values), bPump ? "level=1 word=three" : "") << nRow;
        nPumpRow = bPump && nPumpRow < 0 ? nRow : nPumpRow;
    }
    for (const char* pszFilter : {"level=1", "word=three", "word=515", "level>0 type=1"}) {
        history.SetFilterText(QString::fromLatin1(pszFilter));
        ASSERT_TRUE(history.ApplyFilter()) << pszFilter;
        EXPECT_EQ(history.CountLabel().text(), "10 of 30 packages") << pszFilter;
    }
    history.SetFilterText(QStringLiteral("level>x"));
    EXPECT_FALSE(history.ApplyFilter());
    EXPECT_EQ(history.FilterEdit().toolTip(), "'x' is not a number");

    history.ShowContextMenu(QPoint(0, 0), 0);
    history.ContextMenu().hide();
    history.ShowDetails();
    CPackageTable& table = *static_cast<CPackageTable*>(m_pDlg->GetDlgItem(IDC_LIST_PACKAGES));
    for (int nRow = 0; nRow < table.model()->rowCount(); ++nRow) {
        if (table.model()->index(nRow, 3).data().toString() == "pump") {
            table.ShowDetails(nRow);
            break;
        }
    }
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
    history.SetFilterText(QStringLiteral("level=1"));
    ASSERT_TRUE(history.ApplyFilter());
    SendFromThreeClients(5);
    ASSERT_TRUE(WaitUntil([&] { return history.Model().KeptCount() == 45; }));
    history.Refresh();
    EXPECT_EQ(history.CountLabel().text(), "10 of 45 packages");
}
