// SPDX-License-Identifier: GPL-3.0-or-later
#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QContextMenuEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QScreen>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/Socket.h"
#include "server/WindowOps.h"
#include "tests/DialogTestTools.h"
#include "tests/LoopbackClient.h"
#include "tests/TableTestRows.h"
#include "tests/support/TestPackages.h"
#include "ui/AboutDlg.h"
#include "ui/DialogUnits.h"
#include "ui/PackageDetailsDlg.h"
#include "ui/PackageTable.h"
#include "ui/TolvaneDlg.h"

// Readable QString values in failure messages.
void PrintTo(const QString& str, std::ostream* pStream)
{
    *pStream << '"' << str.toStdString() << '"';
}

namespace {

using namespace std::chrono_literals;

// Finds out by binding a socket to the port and closing it at once. The answer holds only for that
// moment: another program can still take the port before the server binds it.
bool PortIsFree(std::uint16_t port)
{
    const SOCKET s = CreateTcpSocket();
    const bool bFree = BindAnyAddress(s, port) == 0;
    CloseSocket(s);
    return bFree;
}

// TCP ports that this process listens on, from the kernel's socket table.
std::set<std::uint16_t> OwnListeningPorts()
{
    std::set<std::string> inodes;
    DIR* pDir = ::opendir("/proc/self/fd");
    // If the directory can't be opened, the loop ends at once and the function returns an empty
    // set.
    while (const dirent* pEntry = pDir != nullptr ? ::readdir(pDir) : nullptr) {
        char szTarget[64] = "";
        const std::string path = std::string("/proc/self/fd/") + pEntry->d_name;
        // readlink writes no terminating null and returns -1 for entries that are no links, such
        // as the dot entries, so the text is built from the returned length.
        const ssize_t n = ::readlink(path.c_str(), szTarget, sizeof szTarget - 1);
        const std::string target(szTarget, n > 0 ? static_cast<std::size_t>(n) : 0);
        // The prefix has eight characters and the closing bracket is one more: socket:[12345] has
        // 14 characters, so five are taken from position 8, giving 12345.
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    if (pDir != nullptr)
        ::closedir(pDir);
    std::set<std::uint16_t> ports;
    // This table lists IPv4 sockets of other processes too, which is why the inodes of our own
    // descriptors were gathered first.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Drops the heading line.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, skip, inode;
        fields >> slot >> local >> remote >> state;
        // Between the state and the inode stand the queues, the timer, the retransmit count, the
        // user and the time-out.
        for (int i = 0; i < 5; ++i)
            fields >> skip;
        fields >> inode;
        // State 0A is a listening socket. The local field is address and port in hex with a colon
        // between: 0100007F:01F6 gives port 502.
        if (state == "0A" && inodes.count(inode) != 0)
            ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
    return ports;
}

// Collects what the process writes to standard output while it lives.
class StdoutCapture {
public:
    StdoutCapture() : m_file(std::tmpfile())
    {
        // Text buffered before the capture must go to the old output; without the flush it would
        // end up in the file.
        std::fflush(stdout);
        // dup2 closes the descriptor it replaces, so this duplicate is the only way back to the
        // real output.
        m_nSaved = ::dup(STDOUT_FILENO);
        ::dup2(::fileno(m_file), STDOUT_FILENO);
    }
    ~StdoutCapture()
    {
        // Does nothing if Text has already restored the output. It must come before the file is
        // closed.
        Restore();
        std::fclose(m_file);
    }
    // Ends the capture: what is printed after this call goes to the real output again. A second
    // call returns the same text, as the file is read from its start each time.
    std::string Text()
    {
        Restore();
        std::string text;
        std::rewind(m_file);
        for (int c; (c = std::fgetc(m_file)) != EOF;)
            text += static_cast<char>(c);
        return text;
    }

private:
    void Restore()
    {
        // A negative value means the output is already back in place, so the descriptor is not
        // restored or closed twice.
        if (m_nSaved < 0)
            return;
        // Has to happen while standard output still points at the file; later, the buffered text
        // would go to the real output and be missing from the capture.
        std::fflush(stdout);
        ::dup2(m_nSaved, STDOUT_FILENO);
        ::close(m_nSaved);
        m_nSaved = -1;
    }
    std::FILE* m_file;
    int m_nSaved = -1;
};

// Gives each test a new dialog and a temporary working directory. The helpers work the dialog as a
// user does, through the port text and the button, and read the result back from its labels. A
// usual run is StartOn, ExpectRunning, some traffic from a LoopbackClient with a wait for its
// effect, then StopAndWaitIdle. Effects of network traffic arrive through the event loop, so they
// are waited for with WaitUntil and not checked at once.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_strOldDir = QDir::currentPath();
        // Comes before the dialog is made, so that files it opens by relative name, such as
        // Error.log, land in the temporary directory.
        QDir::setCurrent(m_dir.path());
        m_pDlg = std::make_unique<CTolvaneDlg>();
        ASSERT_TRUE(ShowActive(*m_pDlg));
    }
    void TearDown() override
    {
        // The dialog goes first, so anything it still writes while closing stays in the temporary
        // directory.
        m_pDlg.reset();
        QDir::setCurrent(m_strOldDir);
    }

    // The cast is not checked: T has to be the class of the control that nID stands for.
    template <class T>
    T& Item(int nID) { return *static_cast<T*>(m_pDlg->GetDlgItem(nID)); }
    QLineEdit& Port() { return Item<QLineEdit>(IDC_EDIT_PORT); }
    QPushButton& Button() { return Item<QPushButton>(IDC_BUTTON_SERVER); }
    QCheckBox& Response() { return Item<QCheckBox>(IDC_CHECK_RESPONSE); }
    CPackageTable& Table() { return Item<CPackageTable>(IDC_LIST_PACKAGES); }
    QString Status() { return Item<QLabel>(IDC_STATIC_STATUS).text(); }
    QString Interval() { return Item<QLabel>(IDC_STATIC_INTERVAL).text(); }
    int Rows() { return Table().model()->rowCount(); }

    // Takes text and not a number, so that tests can enter what is no valid port. The button's
    // handler has run when click returns, so callers check the outcome without a wait.
    void StartOn(const QString& strPort)
    {
        Port().setText(strPort);
        Button().click();
    }
    void StartOn(std::uint16_t port) { StartOn(QString::number(port)); }

    // Also holds while the server is exiting: the button text and the locked port field change
    // back only when the stop is complete.
    void ExpectRunning()
    {
        EXPECT_EQ(Button().text(), "Server Shutdown");
        EXPECT_FALSE(Port().isEnabled());
    }
    // For use after a start was tried: the button text then has no ampersand, unlike that of a
    // newly opened dialog, which StartUpState checks.
    void ExpectIdle(const QString& strStatus)
    {
        EXPECT_EQ(Button().text(), "Server Start up");
        EXPECT_TRUE(Port().isEnabled());
        EXPECT_EQ(Status(), strStatus);
    }
    bool WaitIdle()
    {
        return WaitUntil([&] { return Status() == "Status: Server Shut down."; });
    }
    // The click only asks for the stop; the status passes through "Server is exiting." before the
    // final text. The rows must be gone by then. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    void StopAndWaitIdle()
    {
        Button().click();
        ASSERT_TRUE(WaitIdle());
        ExpectIdle("Status: Server Shut down.");
        EXPECT_EQ(Rows(), 0);
    }
    bool WaitConnected()
    {
        return WaitUntil([&] { return Status().startsWith("Status: Client connected from 127.0.0.1:"); });
    }
    // The port of the client whose connection the status shows; 0 when it shows none.
    std::uint16_t ConnectedPort()
    {
        const QString strPrefix = "Status: Client connected from 127.0.0.1:";
        return Status().startsWith(strPrefix)
                   ? static_cast<std::uint16_t>(Status().mid(strPrefix.size()).toUInt())
                   : 0;
    }
    QString StatusTip() { return Item<QLabel>(IDC_STATIC_STATUS).toolTip(); }

    // The dialog with the tooltip of row `nRow` showing over it, as the screen shows them.
    void SaveToolTipShot(const QString& strPath, int nRow)
    {
        CPackageTable& table = Table();
        // The row has to be in view before its rectangle is taken, or the tip would be placed at a
        // spot outside the table.
        table.scrollTo(table.Model().index(nRow, 3));
        const QRect rectCell = table.visualRect(table.Model().index(nRow, 3));
        const QPoint posTip = table.viewport()->mapToGlobal(rectCell.center());
        QToolTip::showText(posTip, table.Model().index(nRow, 3).data(Qt::ToolTipRole).toString(),
                           table.viewport(), rectCell);
        ASSERT_TRUE(WaitUntil([] { return QToolTip::isVisible(); }, 2000));
        QTest::qWait(300);  // the tooltip fades in
        // The tip is a top-level window of its own and can reach past the dialog's frame, so the
        // area is widened to cover both. For the same reason the picture is taken from the screen:
        // a grab of the dialog would not include the tip.
        QRect rectShot = m_pDlg->frameGeometry();
        for (QWidget* pWidget : QApplication::topLevelWidgets())
            if (pWidget->isVisible() && pWidget->inherits("QTipLabel"))
                rectShot = rectShot.united(pWidget->geometry());
        QGuiApplication::primaryScreen()->grabWindow(0, rectShot.x(), rectShot.y(), rectShot.width(),
                                                     rectShot.height()).save(strPath);
        QToolTip::hideText();
    }

    // Deletes the directory when the fixture is destroyed, which is after TearDown has left it.
    QTemporaryDir m_dir;
    QString m_strOldDir;
    std::unique_ptr<CTolvaneDlg> m_pDlg;
};

// Pins down what the user sees before the first click. The texts are compared letter for letter,
// so a change of wording in the dialog needs the same change here.
TEST_F(DialogTest, StartUpState)
{
    EXPECT_EQ(m_pDlg->windowTitle(), "Tolvane");
    EXPECT_EQ(StatusTip(), "");
    EXPECT_EQ(Port().text(), "502");
    EXPECT_EQ(QApplication::focusWidget(), &Port());
    EXPECT_FALSE(Response().isChecked());
    EXPECT_EQ(Response().text(), "Response if the pocket is comming.");
    EXPECT_EQ(Button().text(), "Server &Start up");
    EXPECT_FALSE(Button().autoDefault());
    EXPECT_EQ(Interval(), "Interval:");
    EXPECT_EQ(Status(), "Status:WS2_32.dll initialized.");
    EXPECT_EQ(m_pDlg->findChild<QGroupBox*>()->title(), "Setting");

    QAbstractItemModel& model = *Table().model();
    EXPECT_EQ(model.rowCount(), 0);
    const char* pszHeadings[] = {"Index", "Type", "Total length of package", "Tag name",
                                 "Total package", "Current package", "Length of data", "Data in hex"};
    ASSERT_EQ(model.columnCount(), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(model.headerData(i, Qt::Horizontal).toString(), pszHeadings[i]);

    // The size is given as 320 by 200 dialog units and converted with the font in use, so the
    // check does not depend on the pixels of one font. The dialog opens at its minimum size.
    const QSize sizeBase = DialogBaseUnits(m_pDlg->font());
    EXPECT_EQ(m_pDlg->size(), MapDialogRect(QRect(0, 0, 320, 200), sizeBase).size());
    EXPECT_EQ(m_pDlg->minimumSize(), m_pDlg->size());
    EXPECT_TRUE(m_pDlg->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(m_pDlg->windowFlags() & Qt::WindowMinimizeButtonHint);
}

TEST_F(DialogTest, ControlsSitAtTheirDialogUnitsInTabOrder)
{
    const QSize sizeBase = DialogBaseUnits(m_pDlg->font());
    // The port label is looked up by its text, as no identifier is used for it here.
    QLabel* pPortLabel = nullptr;
    for (QLabel* pLabel : m_pDlg->findChildren<QLabel*>())
        if (pLabel->text() == "Port:")
            pPortLabel = pLabel;
    ASSERT_NE(pPortLabel, nullptr);
    // Rectangles are x, y, width and height in dialog units; MapDialogRect turns them into pixels
    // for the current font.
    const struct {
        QWidget* pWidget;
        QRect rectUnits;
    } cases[] = {
        {m_pDlg->findChild<QGroupBox*>(), {7, 6, 304, 40}},
        {&Port(), {40, 20, 40, 14}},
        {pPortLabel, {17, 22, 17, 8}},
        {&Response(), {93, 20, 128, 10}},
        {&Button(), {231, 20, 65, 14}},
        {m_pDlg->GetDlgItem(IDC_STATIC_INTERVAL), {11, 50, 61, 8}},
        {&Table(), {8, 62, 301, 127}},
        {m_pDlg->GetDlgItem(IDC_STATIC_STATUS), {75, 50, 198, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pWidget->metaObject()->className());
        EXPECT_EQ(c.pWidget->geometry(), MapDialogRect(c.rectUnits, sizeBase));
    }

    // The port field stands at both ends of the list, so the fourth Tab has to wrap from the table
    // back to it.
    QWidget* pExpected[] = {&Port(), &Response(), &Button(), &Table(), &Port()};
    for (int i = 0; i + 1 < 5; ++i) {
        pExpected[i]->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(pExpected[i], Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), pExpected[i + 1]) << "after " << i;
    }

    // For a screen reader: the port field is named by its label, the table by what it holds.
    EXPECT_EQ(pPortLabel->buddy(), &Port());
    EXPECT_EQ(Port().accessibleName(), "Port");
    EXPECT_EQ(Table().accessibleName(), "Packages");
    // The empty table shows that it has the focus.
    Table().setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(WaitUntil([&] { return Table().hasFocus(); }));
    // The table is grabbed with and without the focus; with no rows to mark, only the table's own
    // focus drawing can make the two images differ.
    const QImage imageFocused = Table().viewport()->grab().toImage();
    Port().setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(WaitUntil([&] { return Port().hasFocus(); }));
    EXPECT_NE(Table().viewport()->grab().toImage(), imageFocused);
}

// Tab and Shift+Tab leave the table from any cell; the arrow keys move within it.
TEST_F(DialogTest, TabLeavesTheTableAndArrowsMoveWithinIt)
{
    TestRowFeed feed(Table());
    for (int nIndex = 1; nIndex <= 2; ++nIndex)
        feed.AppendCommitted(MakeTestPackage(nIndex, {0x0A})->record);
    // Column 1 leaves room for the Right key to move to column 2 in the same row.
    const QModelIndex first = Table().model()->index(0, 1);
    const struct {
        Qt::KeyboardModifiers modifiers;
        QWidget* pExpected;
    } cases[] = {{Qt::NoModifier, &Port()}, {Qt::ShiftModifier, &Button()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pExpected->metaObject()->className());
        Table().setFocus(Qt::OtherFocusReason);
        // Set again in each round, because the previous round left the current cell one column
        // further on.
        Table().setCurrentIndex(first);
        QTest::keyClick(&Table(), Qt::Key_Right);
        EXPECT_EQ(Table().currentIndex(), Table().model()->index(0, 2));
        QTest::keyClick(&Table(), Qt::Key_Tab, c.modifiers);
        EXPECT_EQ(QApplication::focusWidget(), c.pExpected);
    }
}

// Follows one whole run: start, connection, five rows, stop. It also covers a second click during
// the stop and what the table keeps afterwards.
TEST_F(DialogTest, ClickStartsServerThatShowsPackages)
{
    const std::uint16_t port = FreePort();
    StartOn(port);
    ExpectRunning();
    EXPECT_EQ(Status(), "Status: Server Started up.");

    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(WaitConnected());
    const char* pszTags[] = {"Pressure", "Temperature", "Valve 3", "Flow", "Pump A"};
    // The data grows by three bytes a package, from 4 to 16, and the type runs 1, 2, 3, 1, 2, so
    // the rows differ in more than their tags.
    for (int i = 0; i < 5; ++i) {
        std::vector<unsigned char> data;
        for (int j = 0; j < 4 + 3 * i; ++j)
            data.push_back(static_cast<unsigned char>(0x11 * (i + 1) + 7 * j));
        ASSERT_TRUE(client.Send(MakePackage(static_cast<std::uint16_t>(1 + i % 3), pszTags[i], 5,
                                            static_cast<std::uint16_t>(i + 1), data)));
    }
    ASSERT_TRUE(WaitUntil([&] { return Rows() == 5; }));
    EXPECT_TRUE(Interval().startsWith("Interval: ") && Interval().endsWith("ms")) << Interval().toStdString();
    EXPECT_EQ(Table().model()->index(3, 3).data().toString(), "Flow");

    // A picture is saved only when the environment variable names a file for it.
    if (const char* pszShot = std::getenv("TOLVANE_SCREENSHOT")) {
        QTest::qWait(200);
        m_pDlg->grab().save(QString::fromLocal8Bit(pszShot));
    }

    // Kept for comparison after the stop: clearing the rows must not reset the column widths.
    std::vector<int> widths;
    for (int i = 0; i < 8; ++i)
        widths.push_back(Table().GetColumnWidth(i));
    Button().click();
    EXPECT_EQ(Status(), "Status: Server is exiting.");
    // A second click during the stop must change nothing, neither starting the server again nor
    // altering the status.
    Button().click();
    EXPECT_EQ(Status(), "Status: Server is exiting.");
    ExpectRunning();
    ASSERT_TRUE(WaitIdle());
    ExpectIdle("Status: Server Shut down.");
    EXPECT_EQ(Rows(), 0);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(Table().GetColumnWidth(i), widths[i]) << "column " << i;
    // The client did not close its end, so the end of the connection must come from the server.
    EXPECT_TRUE(client.WaitClosed(2s));
}

TEST_F(DialogTest, PortTextTakesLowSixteenBits)
{
    const struct {
        const char* pszText;
        // The number -1 has sixteen low bits all set, which is 65535; 65536 is 0x10000 and leaves
        // 0; text that is no number reads as 0.
        int nPort;  // 0: the system chooses
    } cases[] = {{"-1", 65535}, {"65536", 0}, {"abc", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszText);
        // Port 65535 may be in use on the machine that runs the test, which would say nothing
        // about the dialog.
        if (c.nPort != 0 && !PortIsFree(static_cast<std::uint16_t>(c.nPort))) {
            std::printf("port %d is taken here; case skipped\n", c.nPort);
            continue;
        }
        StartOn(QString::fromLatin1(c.pszText));
        ExpectRunning();
        // With port 0 the system picks the number, so the real one is read from the kernel.
        // Exactly one listening port is required, as the lines below take the first of the set for
        // the server's.
        const std::set<std::uint16_t> ports = OwnListeningPorts();
        ASSERT_EQ(ports.size(), 1u);
        if (c.nPort != 0)
            EXPECT_EQ(*ports.begin(), c.nPort);
        else
            EXPECT_NE(*ports.begin(), 0);
        // The tip names the port actually bound, not the text typed in. The count changes from "0
        // clients" to "1 client", without the plural s.
        const QString strListening = QString("Listening on 0.0.0.0:%1 \u00B7 ").arg(*ports.begin());
        EXPECT_EQ(StatusTip(), strListening + "0 clients connected");
        LoopbackClient client;
        EXPECT_TRUE(client.Connect(*ports.begin()));
        EXPECT_TRUE(WaitConnected());
        EXPECT_TRUE(WaitUntil([&] { return StatusTip() == strListening + "1 client connected"; }))
            << StatusTip().toStdString();
        StopAndWaitIdle();
        EXPECT_EQ(StatusTip(), "");
    }
}

TEST_F(DialogTest, TakenPortFailsBindAndReturnsToIdle)
{
    // Binding to port 0 lets the system pick a port; listening on it keeps it taken, so the
    // dialog's own bind has to fail.
    const SOCKET sockOther = CreateTcpSocket();
    ASSERT_EQ(BindAnyAddress(sockOther, 0), 0);
    ASSERT_EQ(ListenSocket(sockOther, 1), 0);
    const std::uint16_t port = LocalPort(sockOther);

    // The capture must begin before the click, since the failure message is printed during it.
    StdoutCapture capture;
    StartOn(port);
    EXPECT_EQ(capture.Text(), "bind failed!\n");
    ExpectIdle("Status: bind failed: Address already in use");
    // Only the start of the tip is compared; the advice after it may be reworded freely.
    EXPECT_TRUE(StatusTip().startsWith(QString("Port %1: bind failed: Address already in use. Another program").arg(port)))
        << StatusTip().toStdString();
    CloseSocket(sockOther);

    QFile log(QStringLiteral("Error.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // The text after the last line feed comes out as an empty piece, so only non-empty lines are
    // counted: one failure writes one line.
    const QList<QByteArray> lines = log.readAll().split('\n');
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const QByteArray& l) { return !l.isEmpty(); }), 1);

    // Usable again at once: the next click on a free port starts the server.
    StartOn(FreePort());
    ExpectRunning();
    StopAndWaitIdle();
}

TEST_F(DialogTest, RestartOnSamePortAfterAClient)
{
    const std::uint16_t port = FreePort();
    // In each run the server is stopped while the client is still connected. The side that closes
    // first can keep the connection in TIME_WAIT on its port for a while, and the second bind must
    // succeed in spite of that.
    for (int nRun = 0; nRun < 2; ++nRun) {
        SCOPED_TRACE(nRun);
        StartOn(port);
        ExpectRunning();
        EXPECT_EQ(Status(), "Status: Server Started up.");
        LoopbackClient client;
        ASSERT_TRUE(client.Connect(port));
        ASSERT_TRUE(client.Send(MakePackage(1, "run", 1, 1, {1, 2, 3})));
        ASSERT_TRUE(WaitUntil([&] { return Rows() == 1; }));
        StopAndWaitIdle();
    }
}

// Does without the fixture because each case ends its dialog and needs a new one. Enter closes the
// dialog as accepted and Esc as rejected, whichever control listed here has the focus, except that
// Enter on the button presses the button.
TEST(DialogEndings, EnterAndEscape)
{
    const struct {
        const char* pszName;
        int nFocus;  // control identifier
        Qt::Key key;
        int nResult;  // -1: the dialog stays open
    } cases[] = {
        {"Enter in port field", IDC_EDIT_PORT, Qt::Key_Return, QDialog::Accepted},
        {"keypad Enter in port field", IDC_EDIT_PORT, Qt::Key_Enter, QDialog::Accepted},
        {"Enter on check box", IDC_CHECK_RESPONSE, Qt::Key_Return, QDialog::Accepted},
        {"Esc in port field", IDC_EDIT_PORT, Qt::Key_Escape, QDialog::Rejected},
        {"Esc on button", IDC_BUTTON_SERVER, Qt::Key_Escape, QDialog::Rejected},
        {"Enter on button", IDC_BUTTON_SERVER, Qt::Key_Return, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        CTolvaneDlg dlg;
        ASSERT_TRUE(ShowActive(dlg));
        // Enter on the button starts the server, which needs a port it can bind.
        static_cast<QLineEdit*>(dlg.GetDlgItem(IDC_EDIT_PORT))->setText(QString::number(FreePort()));
        // Must be set up before the key is sent, as the dialog can finish during the key press.
        QSignalSpy finished(&dlg, &QDialog::finished);
        QWidget* pFocus = dlg.GetDlgItem(c.nFocus);
        pFocus->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(pFocus, c.key);
        if (c.nResult < 0) {
            EXPECT_TRUE(dlg.isVisible());
            EXPECT_EQ(finished.count(), 0);
            EXPECT_EQ(static_cast<QLabel*>(dlg.GetDlgItem(IDC_STATIC_STATUS))->text(),
                      "Status: Server Started up.");
        } else {
            EXPECT_FALSE(dlg.isVisible());
            ASSERT_EQ(finished.count(), 1);
            EXPECT_EQ(finished.at(0).at(0).toInt(), c.nResult);
        }
    }
}

TEST_F(DialogTest, AltSClicksTheButtonAndCloseBoxRejects)
{
    Port().setText(QString::number(FreePort()));
    // Sent to the port field, which has the focus: the mnemonic has to reach the button from
    // there.
    QTest::keyClick(&Port(), Qt::Key_S, Qt::AltModifier);
    // A mnemonic clicks with a short press animation.
    EXPECT_TRUE(WaitUntil([&] { return Status() == "Status: Server Started up."; }, 2000));

    // The server is running at this point, so closing the window must end the dialog even then,
    // and just once.
    QSignalSpy finished(m_pDlg.get(), &QDialog::finished);
    m_pDlg->close();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Rejected);
}

TEST_F(DialogTest, SystemMenuOpensByAltSpaceAndRightClickOnBackground)
{
    QMenu& menu = *m_pDlg->GetSystemMenu();
    QTest::keyClick(&Port(), Qt::Key_Space, Qt::AltModifier);
    ASSERT_TRUE(WaitUntil([&] { return menu.isVisible(); }, 2000));
    QStringList texts;
    // Turns the menu into plain texts that can be compared in one go: a dash for a separator, and
    // "(off)" after a disabled entry. Restore is off because the window has its normal size.
    for (QAction* pAction : menu.actions())
        texts << (pAction->isSeparator() ? QStringLiteral("-") : pAction->text() + (pAction->isEnabled() ? "" : " (off)"));
    EXPECT_EQ(texts, QStringList({"&Restore (off)", "&Move", "Mi&nimize", "-", "&Close\tAlt+F4", "-",
                                  "Rec&ord to File...", "History...", "&Graph...", "C&lients", "Res&ponses...",
                                  "La&youts...", "-", "&About Tolvane..."}));
    menu.hide();

    QWidget* pInterval = m_pDlg->GetDlgItem(IDC_STATIC_INTERVAL);
    // The first point is free background near the lower edge. The second lies over the interval
    // label, which must count as background too and not suppress the menu.
    const QPoint points[] = {QPoint(2, m_pDlg->height() - 2), pInterval->geometry().center()};
    for (const QPoint& point : points) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, point, m_pDlg->mapToGlobal(point));
        QApplication::sendEvent(m_pDlg.get(), &event);
        EXPECT_TRUE(WaitUntil([&] { return menu.isVisible(); }, 2000));
        menu.hide();
    }

    QSignalSpy finished(m_pDlg.get(), &QDialog::finished);
    // Entry 4 is Close, as the separator before it counts as well. It must end the dialog in the
    // same way as the close box.
    menu.actions()[4]->trigger();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Rejected);
}

// Runs `inspect` on the About box once it is open, then closes it with `close`.
void WhileAboutIsOpen(std::function<void(CAboutDlg&)> inspect, std::function<void(CAboutDlg&)> close)
{
    // The box is modal, so the call that opens it returns only after it has closed. The work is
    // therefore queued beforehand and runs in the box's own event loop. Both functions are
    // captured by copy, because this function has returned by then; what they themselves refer to
    // must live until the box is closed.
    QTimer::singleShot(0, [=] {
        // The timer can fire before the box has become the active modal window, hence the wait.
        ASSERT_TRUE(WaitUntil([] { return qobject_cast<CAboutDlg*>(QApplication::activeModalWidget()) != nullptr; }));
        auto& about = *qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        inspect(about);
        close(about);
    });
}

TEST_F(DialogTest, AboutBoxOpensFromSystemMenuAndClosesEveryWay)
{
    const QList<QAction*> actions = m_pDlg->GetSystemMenu()->actions();
    ASSERT_GE(actions.size(), 2);
    EXPECT_TRUE(actions[actions.size() - 2]->isSeparator());
    EXPECT_EQ(actions.back()->text(), "&About Tolvane...");

    // One closer for each way out: the button, Enter, Esc and the window's close box. Each is used
    // on a newly opened box.
    const std::function<void(CAboutDlg&)> closers[] = {
        [](CAboutDlg& about) { about.findChild<QPushButton*>()->click(); },
        [](CAboutDlg& about) { QTest::keyClick(&about, Qt::Key_Return); },
        [](CAboutDlg& about) { QTest::keyClick(&about, Qt::Key_Escape); },
        [](CAboutDlg& about) { about.close(); },
    };
    // Opening and closing the box must leave the dialog as it was; this is compared at the end.
    const QString strStatus = Status();
    int nOpened = 0;
    for (const auto& close : closers) {
        WhileAboutIsOpen(
            [&](CAboutDlg& about) {
                ++nOpened;
                EXPECT_EQ(about.windowTitle(), "About Tolvane");
                EXPECT_TRUE(about.isModal());
                QStringList texts;
                for (QLabel* pLabel : about.findChildren<QLabel*>())
                    texts << pLabel->text();
                EXPECT_TRUE(texts.contains("Tolvane, Version 1.0"));
                EXPECT_TRUE(about.findChild<QPushButton*>()->isDefault());
            },
            close);
        // The first box is opened by the system command with its low four bits set, which must be
        // ignored in the comparison; the others open through the menu entry.
        if (nOpened == 0)
            m_pDlg->OnSysCommand(IDM_ABOUTBOX | 0x000F);  // the low bits are flags
        else
            actions.back()->trigger();
    }
    // Proves that the inspection ran for each closer; without this count, a box that was not
    // inspected would go unnoticed.
    EXPECT_EQ(nOpened, 4);
    EXPECT_TRUE(m_pDlg->isVisible());
    EXPECT_EQ(Status(), strStatus);
    EXPECT_EQ(Port().text(), "502");
}

TEST_F(DialogTest, ServerKeepsServingWhileAboutBoxIsOpen)
{
    const std::uint16_t port = FreePort();
    StartOn(port);
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port));
    // The package is sent and its row awaited while the box is still open, as the closing function
    // runs only after the inspection. A row that came only after closing would fail here.
    WhileAboutIsOpen(
        [&](CAboutDlg&) {
            ASSERT_TRUE(client.Send(MakePackage(2, "open", 1, 1, {9, 8, 7})));
            EXPECT_TRUE(WaitUntil([&] { return Rows() == 1; }));
        },
        [](CAboutDlg& about) { about.accept(); });
    m_pDlg->OnSysCommand(IDM_ABOUTBOX);
    EXPECT_EQ(Rows(), 1);
    StopAndWaitIdle();
}

// Closes and destroys the dialog while one client is silent and another is in the middle of a
// header. Both connections must end soon, and the port must be given up.
TEST(DialogClosing, WhileRunningWithClientMidPackage)
{
    const std::uint16_t port = FreePort();
    auto pDlg = std::make_unique<CTolvaneDlg>();
    ASSERT_TRUE(ShowActive(*pDlg));
    static_cast<QLineEdit*>(pDlg->GetDlgItem(IDC_EDIT_PORT))->setText(QString::number(port));
    static_cast<QPushButton*>(pDlg->GetDlgItem(IDC_BUTTON_SERVER))->click();

    LoopbackClient idle, sending;
    ASSERT_TRUE(idle.Connect(port));
    ASSERT_TRUE(sending.Connect(port));
    ASSERT_TRUE(sending.Send(MakePackage(1, "whole", 1, 1, {1})));
    auto* pTable = static_cast<CPackageTable*>(pDlg->GetDlgItem(IDC_LIST_PACKAGES));
    // The row shows that the worker has served the second client before the half package is sent.
    ASSERT_TRUE(WaitUntil([&] { return pTable->model()->rowCount() == 1; }));
    // Half a header: the worker is inside a receive when the window closes.
    auto* pStatus = static_cast<QLabel*>(pDlg->GetDlgItem(IDC_STATIC_STATUS));
    // The status names the client connected last, which is the one that sends; the text after the
    // last colon is its port.
    const std::uint16_t nSendingPort =
        static_cast<std::uint16_t>(pStatus->text().section(':', -1).toUInt());
    // The later wait for an empty queue means something only if the connection can be found, so
    // this is made sure of first.
    ASSERT_GE(ReceiveQueue(port, nSendingPort), 0) << pStatus->text().toStdString();
    std::vector<unsigned char> half = MakePackage(1, "half", 1, 1, {1, 2});
    // Ten bytes are less than the 24 of a header, so the worker cannot know the package's length
    // yet.
    half.resize(10);
    ASSERT_TRUE(sending.Send(half));
    // The worker has taken the half header in once nothing waits on its socket any more.
    ASSERT_TRUE(WaitUntil([&] { return ReceiveQueue(port, nSendingPort) == 0; }));

    // The time covers both close and the destructor, so it does not matter in which of them the
    // worker is ended.
    const auto start = std::chrono::steady_clock::now();
    pDlg->close();
    EXPECT_FALSE(pDlg->isVisible());
    pDlg.reset();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Far below the worker's 5 s wait and 20 s receive time-outs: it was woken, not timed out.
    EXPECT_LT(elapsed, 3s);
    EXPECT_TRUE(idle.WaitClosed(1s));
    EXPECT_TRUE(sending.WaitClosed(1s));
    LoopbackClient late;
    EXPECT_FALSE(late.Connect(port));
}

TEST(DialogPainting, IconOriginCentresAndRoundsTowardZero)
{
    // The origin is (client - icon + 1) / 2 in each direction: 100 and 32 give 69 / 2 = 34, and
    // 101 gives 70 / 2 = 35. Integer division drops the fraction, so -21 / 2 is -10; a right shift
    // would give -11 and fail the last case.
    const struct {
        QSize client, icon;
        QPoint origin;
    } cases[] = {
        {{100, 80}, {32, 32}, {34, 24}},
        {{101, 81}, {32, 32}, {35, 25}},
        {{32, 32}, {32, 32}, {0, 0}},
        {{30, 29}, {32, 32}, {0, -1}},   // -1/2 and -2/2: toward zero, not down
        {{10, 0}, {32, 32}, {-10, -15}}, // -21/2 and -31/2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.client.width() << "x" << c.client.height());
        EXPECT_EQ(IconOrigin(c.client, c.icon), c.origin);
    }
}

TEST_F(DialogTest, DragIconIsTheProgramIcon)
{
    const QIcon& icon = m_pDlg->OnQueryDragIcon();
    ASSERT_FALSE(icon.isNull());
    // QIcon returns no pixmap larger than the images it holds, so the exact size shows that the
    // icon is good for at least that size.
    for (int n : {16, 32, 48})
        EXPECT_EQ(icon.pixmap(n, n).size(), QSize(n, n));
    // Equal cache keys mean that both are the same icon, not just icons that look alike.
    EXPECT_EQ(m_pDlg->windowIcon().cacheKey(), icon.cacheKey());
}

TEST_F(DialogTest, InterleavedClientsEachRowNamesItsOwnSender)
{
    const std::uint16_t port = FreePort();
    StartOn(port);
    const QString strListening = QString("Listening on 0.0.0.0:%1 \u00B7 ").arg(port);
    // The clients connect one after the other, because the status shows only the latest. In the
    // first round clientPorts[0] is still 0 and any port will do; in the second the wait lasts
    // until the port differs from the first client's.
    LoopbackClient clients[2];
    std::uint16_t clientPorts[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(clients[i].Connect(port));
        ASSERT_TRUE(WaitUntil([&] { return ConnectedPort() != 0 && ConnectedPort() != clientPorts[0]; }));
        clientPorts[i] = ConnectedPort();
    }
    EXPECT_TRUE(WaitUntil([&] { return StatusTip() == strListening + "2 clients connected"; }))
        << StatusTip().toStdString();
    // The status label keeps the last event; the line under the table says what holds now.
    EXPECT_EQ(m_pDlg->NowLabel().text(), QString("Listening on port %1 - 2 clients").arg(port));
    EXPECT_TRUE(m_pDlg->NowLabel().isVisible());
    // The line has to lie inside the dialog and below the table, not over its last row.
    EXPECT_TRUE(m_pDlg->rect().contains(m_pDlg->NowLabel().geometry()));
    EXPECT_GE(m_pDlg->NowLabel().y(), Table().geometry().bottom());

    const int nEach = 30;
    for (int n = 0; n < nEach; ++n) {
        for (int i = 0; i < 2; ++i) {
            const std::string strTag = i == 0 ? "first" : "second";
            const std::string strText = strTag + " reading " + std::to_string(n) + ": 21.5 C";
            std::vector<unsigned char> data(strText.begin(), strText.end());
            // Adds the bytes 0, 11, 22 up to 253 after the readable text, so the tip is also
            // tested with data that is not all printable.
            for (int b = 0; b < 24; ++b)
                data.push_back(static_cast<unsigned char>(b * 11));
            ASSERT_TRUE(clients[i].Send(
                MakePackage(1, strTag, nEach, static_cast<std::uint16_t>(n + 1), data)));
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return Rows() == 2 * nEach; }));
    const CPackageTableModel& model = Table().Model();
    std::int64_t nLastMs = 0;
    for (int nRow = 0; nRow < Rows(); ++nRow) {
        SCOPED_TRACE(nRow);
        // The tag in column 3 tells which client sent the package, independently of the sender
        // stored with the row; the two must agree.
        const int i = model.Cell(nRow, 3) == "first" ? 0 : 1;
        const QString strSender = QString("127.0.0.1:%1").arg(clientPorts[i]);
        const QString strTip = model.index(nRow, 5).data(Qt::ToolTipRole).toString();
        EXPECT_TRUE(strTip.startsWith(strSender + " \u00B7 ")) << strTip.toStdString();
        EXPECT_TRUE(strTip.contains(QString("\n") + model.Cell(nRow, 3) + " reading "))
            << strTip.toStdString();
        const std::int64_t nMs = model.Record(nRow).nArrivalMs;
        // Rows of both clients are mixed, yet the arrival time must not go back from one row to
        // the next.
        EXPECT_GE(nMs, nLastMs);
        nLastMs = nMs;
    }
    // Details of the last row of each client.
    for (int nRow : {Rows() - 2, Rows() - 1}) {
        const int i = model.Cell(nRow, 3) == "first" ? 0 : 1;
        Table().ShowDetails(nRow);
        auto* pDetails = m_pDlg->findChild<CPackageDetailsDlg*>();
        ASSERT_NE(pDetails, nullptr);
        EXPECT_TRUE(pDetails->Text().startsWith(QString("Sender: 127.0.0.1:%1\n").arg(clientPorts[i])));
        if (const char* pszShot = std::getenv("TOLVANE_SCREENSHOT_DETAILS")) {
            ASSERT_TRUE(QTest::qWaitForWindowExposed(pDetails));
            pDetails->grab().save(QString::fromLocal8Bit(pszShot));
        }
        // Deleted so that findChild finds the new details window in the next round and not this
        // one.
        delete pDetails;
    }

    if (const char* pszShot = std::getenv("TOLVANE_SCREENSHOT_TOOLTIP"))
        SaveToolTipShot(QString::fromLocal8Bit(pszShot), Rows() - 3);

    // Only one client leaves, so the count must fall to one while the server keeps running.
    clients[0].Close();
    EXPECT_TRUE(WaitUntil([&] { return StatusTip() == strListening + "1 client connected"; }))
        << StatusTip().toStdString();
    StopAndWaitIdle();
    EXPECT_EQ(StatusTip(), "");
}

// Packages from many clients, served by several workers that make a receive's rows ready
// before they take their places (large ones always, small ones while the lock is busy):
// every row shown whole, its own sender's, in order.
TEST_F(DialogTest, ManyClientsRowsReachTheTableWholeAndInOrder)
{
    constexpr int kClients = 8;
    constexpr int kEach = 200;
    constexpr int kTotal = kClients * kEach;
    // Set before the server starts, so that the run begins with four workers.
    m_pDlg->SetWorkerCount(4);
    for (const std::size_t nDataSize : {600, 16}) {
        SCOPED_TRACE(nDataSize);
        // Produces the data from the client and package number alone, so the check can compute it
        // again for any row. Package numbers stay below 100003, so no two packages share a seed.
        // The byte is taken from bit 16 upwards because the low bits of such a generator repeat
        // after a short cycle.
        const auto dataOf = [nDataSize](int nClient, std::uint64_t nPackage) {
            std::vector<unsigned char> data(nDataSize);
            std::uint32_t nSeed = static_cast<std::uint32_t>(nClient * 100003 + nPackage);
            for (unsigned char& b : data)
                b = static_cast<unsigned char>((nSeed = nSeed * 1103515245 + 12345) >> 16);
            return data;
        };
        const std::uint16_t port = FreePort();
        StartOn(port);
        LoopbackClient clients[kClients];
        // Leads from the sender's port in a record back to the client that sent it.
        std::map<std::uint16_t, int> clientOfPort;
        for (int i = 0; i < kClients; ++i) {
            ASSERT_TRUE(clients[i].Connect(port));
            clientOfPort[clients[i].LocalPort()] = i;
        }
        // Each accept starts the Index again, so all of them come first.
        ASSERT_TRUE(WaitUntil([&] {
            return StatusTip() == QString("Listening on 0.0.0.0:%1 \u00B7 %2 clients connected")
                                      .arg(port)
                                      .arg(kClients);
        })) << StatusTip().toStdString();
        // Sending has its own thread, since this one must run the event loop that brings the rows
        // into the table.
        std::thread sender([&] {
            // Eight rounds of 25 packages, with the clients taking turns within each round, so
            // that their rows get mixed. Each batch goes out in one Send, so a single receive can
            // hold several packages.
            for (int nFrom = 0; nFrom < kEach; nFrom += 25) {
                for (int i = 0; i < kClients; ++i) {
                    std::vector<unsigned char> bytes;
                    for (int n = nFrom + 1; n <= nFrom + 25; ++n) {
                        const std::vector<unsigned char> one = MakePackage(
                            2, "many", kEach, static_cast<std::uint16_t>(n), dataOf(i, n));
                        bytes.insert(bytes.end(), one.begin(), one.end());
                    }
                    EXPECT_TRUE(clients[i].Send(bytes));
                }
            }
        });
        const CPackageTableModel& model = Table().Model();
        const QString strLast = QString::number(kTotal);
        // The table keeps 251 rows, so of 1600 packages the Indexes 1350 to 1600 remain and row
        // 250 shows the last. This is an EXPECT and not an ASSERT: returning here with the thread
        // not yet joined would end the whole process.
        EXPECT_TRUE(
            WaitUntil([&] { return Rows() == 251 && model.Cell(250, 0) == strLast; }, 60000));
        sender.join();
        ASSERT_EQ(Rows(), 251);
        // Starts at 0 for each client, below the first package number, which is 1. Rows of
        // different clients may come in any mix, but each client's own numbers must rise.
        std::map<int, std::uint64_t> lastOfClient;
        for (int nRow = 0; nRow < Rows(); ++nRow) {
            SCOPED_TRACE(nRow);
            const PackageRecord record = model.Record(nRow).View();
            EXPECT_EQ(record.nPackageIndex, kTotal - 250 + nRow);
            ASSERT_EQ(clientOfPort.count(record.sender.nPort), 1u);
            const int i = clientOfPort[record.sender.nPort];
            EXPECT_GT(record.nConnectionPackage, lastOfClient[i]);
            lastOfClient[i] = record.nConnectionPackage;
            // The sender wrote its own count into the header; equality shows that the worker's
            // count for the connection has neither skipped nor repeated a package.
            EXPECT_EQ(record.Header().currentPackage, record.nConnectionPackage);
            const std::vector<unsigned char> expected = dataOf(i, record.nConnectionPackage);
            // Must stop the test on a mismatch, since the comparison below reads as many bytes as
            // are expected.
            ASSERT_EQ(record.KeptDataLength(), expected.size());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), record.Data()));
            EXPECT_EQ(model.Cell(nRow, 7), HexText(expected));
        }
        StopAndWaitIdle();
    }
}

// Checks how the extra space is shared out: the table takes both directions, the status label only
// the width, and the line under the table moves down and widens. The other controls keep their
// place.
TEST_F(DialogTest, ResizingGrowsTheTableAndNothingElse)
{
    const QSize sizeFirst = m_pDlg->size();
    EXPECT_EQ(m_pDlg->minimumSize(), sizeFirst);
    std::vector<std::pair<QWidget*, QRect>> before;
    // Menus and other child windows are left out, since they have positions of their own and no
    // part in the dialog's layout.
    for (QWidget* pChild : m_pDlg->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (pChild->isWindow() == false)
            before.emplace_back(pChild, pChild->geometry());
    const QSize sizeExtra(210, 140);
    m_pDlg->resize(sizeFirst + sizeExtra);
    ASSERT_TRUE(WaitUntil([&] { return m_pDlg->size() == sizeFirst + sizeExtra; }));
    for (const auto& [pChild, rect] : before) {
        SCOPED_TRACE(pChild->metaObject()->className());
        if (pChild == &Table())
            EXPECT_EQ(pChild->geometry(), rect.adjusted(0, 0, sizeExtra.width(), sizeExtra.height()));
        else if (pChild == m_pDlg->GetDlgItem(IDC_STATIC_STATUS))
            EXPECT_EQ(pChild->geometry(), rect.adjusted(0, 0, sizeExtra.width(), 0));
        else if (pChild == &m_pDlg->NowLabel())
            EXPECT_EQ(pChild->geometry(), rect.translated(0, sizeExtra.height()).adjusted(0, 0, sizeExtra.width(), 0));
        else
            EXPECT_EQ(pChild->geometry(), rect);
    }
    // Going back to the first size must restore the exact rectangles, so that repeated resizing
    // does not shift the controls little by little.
    m_pDlg->resize(sizeFirst);
    ASSERT_TRUE(WaitUntil([&] { return m_pDlg->size() == sizeFirst; }));
    for (const auto& [pChild, rect] : before)
        EXPECT_EQ(pChild->geometry(), rect) << pChild->metaObject()->className();
}

}  // namespace
