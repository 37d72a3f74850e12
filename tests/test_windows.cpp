// SPDX-License-Identifier: GPL-3.0-or-later
// The History and Clients windows beside the real main window: their places on a screen at
// scale factor 2, remembered across openings, and the shortcuts shared by every window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "server/WindowOps.h"
#include "tests/DialogTestTools.h"
#include "ui/ClientsDlg.h"
#include "ui/ConnectionTools.h"
#include "ui/HistoryDlg.h"
#include "ui/TolvaneDlg.h"
#include "ui/WindowPlacement.h"

namespace {

// Runs the real main window on a session file of its own and drives the History and Clients
// windows through it. Each test starts with cleared settings, so window places are remembered only
// within one test. Windows change asynchronously, so the tests wait for exposure, activation or
// closing before they look at the outcome. The placement rule is also tested alone, on plain
// rectangles without any window.
class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Before the main window is made, so places stored by an earlier test cannot influence it.
        QSettings().clear();
        m_pDlg = std::make_unique<CTolvaneDlg>();
        ASSERT_EQ(m_pDlg->StartSession(m_dir.filePath(QStringLiteral("session.sqlite")), 1766300000000000), "");
        ASSERT_TRUE(ShowActive(*m_pDlg));
    }

    // Waits for exposure, so callers get a window that is on the screen. It returns a value, which
    // rules out gtest's ASSERT macros here; failures are recorded with EXPECT.
    CHistoryDlg& OpenHistory()
    {
        m_pDlg->ShowHistory();
        CHistoryDlg* pHistory = m_pDlg->HistoryWindow();
        EXPECT_NE(pHistory, nullptr);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(pHistory));
        return *pHistory;
    }

    static QRect Available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

    QTemporaryDir m_dir;
    // Declared after the directory and so destroyed before it: the main window is gone when the
    // session's folder is removed.
    std::unique_ptr<CTolvaneDlg> m_pDlg;
};

}  // namespace

TEST_F(WindowsTest, NewWindowsOpenBesideTheMainOneInsideTheScreen)
{
    // The places below count in device-independent pixels: 1600 by 1000 at scale factor 2 is a
    // screen of 3200 by 2000 physical pixels.
    ASSERT_EQ(m_pDlg->devicePixelRatio(), 2.0);
    ASSERT_EQ(Available().size(), QSize(1600, 1000));
    const QRect rectMain = m_pDlg->frameGeometry();
    CHistoryDlg& history = OpenHistory();
    CClientsDlg& clients = m_pDlg->Tools().ShowClients();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&clients));
    for (QWidget* pWindow : {static_cast<QWidget*>(&history), static_cast<QWidget*>(&clients)}) {
        EXPECT_TRUE(Available().contains(pWindow->frameGeometry())) << pWindow->windowTitle().toStdString();
        EXPECT_FALSE(pWindow->frameGeometry().intersects(rectMain)) << pWindow->windowTitle().toStdString();
    }

    // Where the user leaves it, it opens again.
    const QRect rectLeft(QPoint(40, 520), QSize(700, 400));
    history.setGeometry(rectLeft);
    ASSERT_TRUE(WaitUntil([&] { return history.geometry() == rectLeft; }));
    history.close();
    // Only when the old window is gone does the next opening make a new one, which has to get its
    // place from what was remembered.
    ASSERT_TRUE(WaitUntil([&] { return m_pDlg->HistoryWindow() == nullptr; }));
    EXPECT_EQ(OpenHistory().geometry(), rectLeft);
    m_pDlg->HistoryWindow()->close();
    ASSERT_TRUE(WaitUntil([&] { return m_pDlg->HistoryWindow() == nullptr; }));

    // A place kept from a larger screen is brought inside this one.
    QSettings().setValue(QStringLiteral("windows/History/geometry"), QRect(1200, 700, 2400, 1400));
    // The stored rectangle would reach to 3600 by 2100, far past the 1600 by 1000 available.
    EXPECT_TRUE(Available().contains(OpenHistory().frameGeometry()));
}

TEST(WindowPlacementTest, BesideTheMainWindowWhereThereIsRoom)
{
    const QRect rectScreen(0, 0, 1600, 1000);
    struct Case {
        const char* pszName;
        QRect rectMain;
        QSize size;
        QRect rectWanted;
    };
    // Right, left and below are taken in turn if the size fits. Left: 1000 pixels are free for
    // 900, so x is 1000 - 900 = 100. If nothing fits, the window shrinks: around the main window
    // at (519, 337) the sides leave 519 by 500, below 1000 by 336 and above 1000 by 337, the
    // largest. With only 100 pixels free all round, it keeps its size and overlaps: at y = 1000 -
    // 300 = 700 it covers 200 rows of the main window.
    const Case cases[] = {
        {"right of it", QRect(0, 0, 500, 330), QSize(1000, 500), QRect(500, 0, 1000, 500)},
        {"left of it", QRect(1000, 100, 500, 330), QSize(900, 300), QRect(100, 100, 900, 300)},
        {"below it", QRect(300, 0, 1000, 330), QSize(1000, 500), QRect(300, 330, 1000, 500)},
        {"shrunk to the screen", QRect(0, 0, 500, 330), QSize(2000, 1400), QRect(500, 0, 1100, 1000)},
        {"smaller, on the side with the most room", QRect(519, 337, 562, 327), QSize(1000, 500),
         QRect(519, 0, 1000, 337)},
        {"covering least", QRect(100, 100, 1400, 800), QSize(400, 300), QRect(100, 700, 400, 300)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CWindowPlacement::Beside(c.rectMain, c.size, rectScreen), c.rectWanted) << c.pszName;
}

TEST_F(WindowsTest, ShortcutsWorkInEveryWindow)
{
    CHistoryDlg& history = OpenHistory();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&history));
    QTest::keyClick(&history.Table(), Qt::Key_L, Qt::ControlModifier);
    // The shortcut has to create the Clients window first; it is then found among the main
    // window's children.
    auto* pClients = m_pDlg->findChild<CClientsDlg*>();
    ASSERT_NE(pClients, nullptr);
    CClientsDlg& clients = *pClients;
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == &clients; }));

    // No window manager here hands the activation on.
    history.hide();
    ASSERT_TRUE(WaitUntil([&] {
        clients.activateWindow();
        return QApplication::activeWindow() == &clients;
    }));
    // History was hidden, not closed, so the shortcut must bring back the same window and the
    // reference stays valid.
    QTest::keyClick(&clients.Table(), Qt::Key_H, Qt::ControlModifier);
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == &history; }));
    EXPECT_TRUE(history.isVisible());
    // Takes the focus off the filter field, so the check below proves that the shortcut moved it
    // there.
    history.Table().setFocus();
    QTest::keyClick(&history.Table(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(history.FilterEdit().hasFocus());

    // Sent from a text field, which must not swallow the shortcut.
    QTest::keyClick(&history.FilterEdit(), Qt::Key_M, Qt::ControlModifier);
    EXPECT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == m_pDlg.get(); }));
    QTest::keyClick(m_pDlg->GetDlgItem(IDC_EDIT_PORT), Qt::Key_L, Qt::ControlModifier);
    EXPECT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == &clients; }));
}
