// SPDX-License-Identifier: GPL-3.0-or-later
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Socket.h"
#include "server/WindowOps.h"
#include "tests/CaptureFileCheck.h"
#include "tests/ConsoleProcess.h"
#include "tests/ExpectRows.h"
#include "tests/DialogTestTools.h"
#include "tests/LoopbackClient.h"
#include "tests/support/TestPackages.h"
#include "ui/PackageTable.h"
#include "ui/TolvaneDlg.h"

// Drives the main window and the real executable to check that server traffic is recorded to a
// capture file and that the file reads back as it was sent. The fixture gives each window test its
// own temporary folder and window; the tests start the server on a free port, send packages over
// loopback and wait for table rows before the next step, since sockets are handled in the
// background. A file is analysed after its recording has stopped. The command line tests spawn the
// executable instead, and the last test splits a recording by connection and replays it into a
// console server. PrintTo stays in the global namespace beside QString, where gtest finds it by
// argument-dependent lookup.
void PrintTo(const QString& str, std::ostream* pStream)
{
    *pStream << '"' << str.toStdString() << '"';
}

namespace {

using namespace std::chrono_literals;
using namespace capture_check;
namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

QStringList MenuTexts(const QMenu& menu)
{
    // A separator becomes "-" instead of being dropped, so an index into this list is also an
    // index into the menu's actions. EntryOf relies on that.
    QStringList texts;
    for (const QAction* pAction : menu.actions())
        texts << (pAction->isSeparator() ? QStringLiteral("-") : pAction->text());
    return texts;
}

QAction* EntryOf(const QMenu& menu, const QString& strText)
{
    // The text has to match exactly, ampersand included. An entry whose text has changed is
    // therefore not found under the old one, and the result is null.
    const int nAt = MenuTexts(menu).indexOf(strText);
    return nAt >= 0 ? menu.actions()[nAt] : nullptr;
}

QString ReasonOf(int nError)
{
    // Expected messages are built from strerror at run time, so they match the wording of the C
    // library the tests run on.
    return QString::fromLocal8Bit(std::strerror(nError));
}

// Runs `act` once a modal dialog of type T is open, then lets the caller's modal run go on.
template <class T>
void WhenModalOpens(std::function<void(T&)> act)
{
    // The timer fires once an event loop runs, and that is the loop of the modal dialog itself.
    // This must therefore be called before the call that opens the dialog. `act` is captured by
    // value because this function has returned by then, and it has to close the dialog or the
    // caller stays in its modal run.
    QTimer::singleShot(0, [act] {
        // A failed ASSERT leaves just this callback, not the test that armed it, so a test has to
        // check for itself what `act` left behind.
        ASSERT_TRUE(WaitUntil(
            [] { return qobject_cast<T*>(QApplication::activeModalWidget()) != nullptr; }));
        act(*qobject_cast<T*>(QApplication::activeModalWidget()));
    });
}

class RecordWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
        // folder or its window.
        ASSERT_TRUE(m_dir.isValid());
        // Read before the change below, because TearDown goes back to it.
        m_strOldDir = QDir::currentPath();
        QDir::setCurrent(m_dir.path());  // the error log goes there
        m_pDlg = std::make_unique<CTolvaneDlg>();
        ASSERT_TRUE(ShowActive(*m_pDlg));
    }
    void TearDown() override
    {
        // The window goes first, while the current folder is still the temporary one, so anything
        // it writes on its way out lands there. m_dir removes the folder later, when the fixture
        // is destroyed.
        m_pDlg.reset();
        QDir::setCurrent(m_strOldDir);
    }

    // The cast is unchecked, so T has to be the real class of the control behind nID.
    template <class T>
    T& Item(int nID) { return *static_cast<T*>(m_pDlg->GetDlgItem(nID)); }
    QPushButton& Button() { return Item<QPushButton>(IDC_BUTTON_SERVER); }
    CPackageTable& Table() { return Item<CPackageTable>(IDC_LIST_PACKAGES); }
    QString Status() { return Item<QLabel>(IDC_STATIC_STATUS).text(); }
    // The tooltip holds the listening line, the recording line, or both joined by a line break in
    // that order; it is empty when there is neither.
    QString StatusTip() { return Item<QLabel>(IDC_STATIC_STATUS).toolTip(); }
    int Rows() { return Table().model()->rowCount(); }
    QString PathOf(const QString& strName) const { return m_dir.filePath(strName); }
    fs::path FileOf(const QString& strName) const { return PathOf(strName).toStdString(); }

    std::uint16_t StartServer()
    {
        // The port is chosen and typed in before the click, since the click starts the server on
        // what the field holds.
        const std::uint16_t port = FreePort();
        Item<QLineEdit>(IDC_EDIT_PORT).setText(QString::number(port));
        Button().click();
        // EXPECT and not ASSERT, because gtest's fatal checks need a function that returns void.
        EXPECT_EQ(Button().text(), "Server Shutdown");
        return port;
    }
    void StopServer()
    {
        // The same button starts and stops the server, so this may be called only while it runs;
        // otherwise the click would start one.
        Button().click();
        // The shutdown may end after the click has returned, so its end is taken from the status
        // text.
        ASSERT_TRUE(WaitUntil([&] { return Status() == "Status: Server Shut down."; }));
    }
    static QString Listening(std::uint16_t port, int nClients)
    {
        return QStringLiteral("Listening on 0.0.0.0:%1 \u00B7 %2 client%3 connected")
            .arg(port)
            .arg(nClients)
            .arg(nClients == 1 ? "" : "s");
    }
    // The menu entry's text in both menus, and where it sits in each.
    void ExpectRecordEntries(const QString& strText)
    {
        // The whole table menu is compared, so an entry added, moved or renamed there has to be
        // changed here too.
        EXPECT_EQ(MenuTexts(Table().ContextMenu()),
                  QStringList({"&Copy Row", "Copy Data as &Hex", "Copy Data as &Text", "&Details...",
                               "-", "Save Rows &As...", "-", strText, "History...", "&Graph...",
                               "C&lients", "Res&ponses...", "La&youts...", "-", "Liste&n on..."}));
        const QStringList system = MenuTexts(*m_pDlg->GetSystemMenu());
        // Just the last nine entries are compared; whatever stands above them in the system menu
        // is left open.
        EXPECT_EQ(system.mid(system.size() - 9),
                  QStringList({"-", strText, "History...", "&Graph...", "C&lients", "Res&ponses...", "La&youts...", "-",
                               "&About Tolvane..."}));
    }

    QTemporaryDir m_dir;
    QString m_strOldDir;
    std::unique_ptr<CTolvaneDlg> m_pDlg;
};

// The bytes of every connection towards `port`, joined in file order.
Bytes ReceivedOn(const fs::path& file, std::uint16_t port)
{
    Bytes bytes;
    // The key is the pair of source and destination port. Matching the second keeps what clients
    // sent and leaves out the server's responses, which have the port first.
    for (const auto& [ports, payload] : PayloadsByPorts(file)) {
        if (ports.second == port)
            bytes.insert(bytes.end(), payload.begin(), payload.end());
    }
    return bytes;
}

std::vector<std::string> SplitAt(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    // getline gives no part for an empty text and none after a closing separator: "a,,b," becomes
    // "a", "" and "b".
    for (std::string part; std::getline(in, part, separator);)
        parts.push_back(part);
    return parts;
}

Bytes Joined(const std::vector<Bytes>& parts)
{
    // Packages follow each other with nothing in between, as they do in a TCP stream.
    Bytes bytes;
    for (const Bytes& part : parts)
        bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

// ---- The menus' entry, the recorder's life across server runs, failures.

TEST_F(RecordWindowTest, RecordToFileAsksForACaptureFileFromEitherMenu)
{
    ExpectRecordEntries("Rec&ord to File...");
    QMenu* menus[] = {&Table().ContextMenu(), m_pDlg->GetSystemMenu()};
    for (QMenu* pMenu : menus) {
        SCOPED_TRACE(pMenu == menus[0] ? "table menu" : "system menu");
        const QString strBase = pMenu == menus[0] ? "from-table" : "from-system";
        // trigger() returns once the modal dialog has closed, so the callback may write to locals
        // by reference and the flag can be read right after.
        bool bAsked = false;
        WhenModalOpens<QFileDialog>([&](QFileDialog& dlgFile) {
            bAsked = true;
            EXPECT_EQ(dlgFile.acceptMode(), QFileDialog::AcceptSave);
            EXPECT_EQ(dlgFile.defaultSuffix(), "pcap");
            const QString strProposed = QFileInfo(dlgFile.selectedFiles().value(0)).fileName();
            // The pattern is anchored at both ends, so the proposal must be exactly the prefix,
            // eight digits, a dash, six digits and the suffix; the digits' values are not checked.
            EXPECT_TRUE(QRegularExpression(QStringLiteral("^tolvane-\\d{8}-\\d{6}\\.pcap$"))
                            .match(strProposed)
                            .hasMatch())
                << strProposed.toStdString();
            // The name is given without a suffix. Finding "from-table.pcap" further down shows
            // that the dialog's default suffix was added.
            dlgFile.selectFile(PathOf(strBase));
            // accept() is protected in QFileDialog but public in QDialog. It is virtual, so the
            // call through the base still runs the file dialog's own version.
            static_cast<QDialog&>(dlgFile).accept();  // as its Save button does
        });
        QAction* pEntry = EntryOf(*pMenu, "Rec&ord to File...");
        ASSERT_NE(pEntry, nullptr);
        pEntry->trigger();
        EXPECT_TRUE(bAsked);
        ASSERT_TRUE(m_pDlg->IsRecording());
        EXPECT_TRUE(fs::exists(FileOf(strBase + ".pcap")));
        ExpectRecordEntries("Stop Rec&ording");
        EXPECT_EQ(StatusTip(), "Recording to " + PathOf(strBase + ".pcap"));
        EXPECT_EQ(m_pDlg->windowTitle(), "Tolvane - recording to " + strBase + ".pcap");

        // Looked up again by the new text, which also proves that the menu the recording was
        // started from is the one that offers to stop it.
        pEntry = EntryOf(*pMenu, "Stop Rec&ording");
        ASSERT_NE(pEntry, nullptr);
        pEntry->trigger();
        EXPECT_FALSE(m_pDlg->IsRecording());
        ExpectRecordEntries("Rec&ord to File...");
        EXPECT_EQ(StatusTip(), "");
        EXPECT_EQ(m_pDlg->windowTitle(), "Tolvane");
    }

    // A file dialog given up on starts nothing.
    WhenModalOpens<QFileDialog>([](QFileDialog& dlgFile) { dlgFile.reject(); });
    m_pDlg->GetRecordAction()->trigger();
    EXPECT_FALSE(m_pDlg->IsRecording());
    ExpectRecordEntries("Rec&ord to File...");
}

// One recording spans two server runs; what comes after its stop is served but not recorded.
TEST_F(RecordWindowTest, RecordsAcrossServerRunsAndTsharkReadsItCleanly)
{
    // tshark is an outside tool, so a machine without it skips the test instead of failing it.
    if (!HasTshark())
        GTEST_SKIP() << "tshark is not installed";
    const QString strPath = PathOf("runs.pcap");
    // Recording starts with no server running, which is why the tooltip below holds the recording
    // line alone.
    m_pDlg->RecordToFile(strPath);
    ASSERT_TRUE(m_pDlg->IsRecording());
    const QString strRecording = "Recording to " + strPath;
    EXPECT_EQ(StatusTip(), strRecording);

    const Bytes first = Joined({MakePackage(1, "first", 2, 1, {0x10, 0x11}),
                                MakePackage(1, "first", 2, 2, {0x12})});
    const std::uint16_t portFirst = StartServer();
    {
        // The inner scope ends this client before StopServer, so the first run's conversation is
        // closed from the client's side.
        LoopbackClient client;
        ASSERT_TRUE(client.Connect(portFirst));
        const QString strTip = Listening(portFirst, 1) + "\n" + strRecording;
        ASSERT_TRUE(WaitUntil([&] { return StatusTip() == strTip; })) << StatusTip().toStdString();
        ASSERT_TRUE(client.Send(first));
        // One write carried two packages and two rows are expected. Waiting for them makes sure
        // the server has taken the bytes before the client goes away.
        ASSERT_TRUE(WaitUntil([&] { return Rows() == 2; }));
    }
    StopServer();
    EXPECT_EQ(StatusTip(), strRecording);
    EXPECT_TRUE(m_pDlg->IsRecording());

    const Bytes second = MakePackage(2, "second", 1, 1, {0x20, 0x21, 0x22});
    const std::uint16_t portSecond = StartServer();
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(portSecond));
    ASSERT_TRUE(client.Send(second));
    // One row, not three: the table starts afresh with the new server run.
    ASSERT_TRUE(WaitUntil([&] { return Rows() == 1; }));
    ExpectRecordEntries("Stop Rec&ording");
    m_pDlg->GetRecordAction()->trigger();
    EXPECT_FALSE(m_pDlg->IsRecording());
    ExpectRecordEntries("Rec&ord to File...");
    EXPECT_EQ(StatusTip(), Listening(portSecond, 1));
    ASSERT_TRUE(client.Send(MakePackage(3, "unrecorded", 1, 1, {0x30})));
    // The row proves that the server received the package. Without this wait, its absence from the
    // file would prove nothing.
    ASSERT_TRUE(WaitUntil([&] { return Rows() == 2; }));
    StopServer();

    const fs::path file = FileOf("runs.pcap");
    const std::vector<std::string> faults = AnalysisFaults(file);
    EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
    // The port tells the two runs apart within the one file. The second comparison also shows that
    // the package sent after the stop is missing.
    EXPECT_EQ(ReceivedOn(file, portFirst), first);
    EXPECT_EQ(ReceivedOn(file, portSecond), second);
}

// A connection open before the recording starts gets its handshake at its first recorded
// call; what it sent before is not in the file.
TEST_F(RecordWindowTest, RecordingStartedWhileAClientIsConnected)
{
    if (!HasTshark())
        GTEST_SKIP() << "tshark is not installed";
    const std::uint16_t port = StartServer();
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send(MakePackage(1, "before", 1, 1, {0x01})));
    // The first package must have arrived before recording starts, or it could still end up in the
    // file.
    ASSERT_TRUE(WaitUntil([&] { return Rows() == 1; }));
    m_pDlg->RecordToFile(PathOf("midway.pcap"));
    ASSERT_TRUE(m_pDlg->IsRecording());
    EXPECT_EQ(StatusTip(), Listening(port, 1) + "\nRecording to " + PathOf("midway.pcap"));
    const Bytes package = MakePackage(2, "recorded", 1, 1, {0x02, 0x03});
    ASSERT_TRUE(client.Send(package));
    // Waited for before StopRecording, so the package has been handled while the recording was
    // still on.
    ASSERT_TRUE(WaitUntil([&] { return Rows() == 2; }));
    m_pDlg->StopRecording();
    StopServer();

    const fs::path file = FileOf("midway.pcap");
    const std::vector<std::string> faults = AnalysisFaults(file);
    EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
    EXPECT_EQ(ReceivedOn(file, port), package);
}

TEST_F(RecordWindowTest, AFileThatCannotBeOpenedShowsTheReason)
{
    // A FIFO nobody reads is refused at once, without the window's thread waiting on it.
    const QString strFifo = PathOf("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(strFifo).constData(), 0600), 0);
    // The first two reasons are the system's own texts for the error number; the FIFO has a
    // wording of its own that names the path.
    const struct {
        const char* pszName;
        QString strPath;
        QString strReason;
    } cases[] = {
        {"missing folder", PathOf("missing/x.pcap"), ReasonOf(ENOENT)},
        {"a folder", m_dir.path(), ReasonOf(EISDIR)},
        {"a FIFO nobody reads", strFifo, "nobody reads " + strFifo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        QString strShown;
        // RecordToFile shows a message box and does not return until it is closed, so the handler
        // is armed first and accepts it.
        WhenModalOpens<QMessageBox>([&](QMessageBox& box) {
            strShown = box.text();
            box.accept();
        });
        m_pDlg->RecordToFile(c.strPath);
        EXPECT_EQ(strShown, c.strPath + " could not be opened: " + c.strReason);
        EXPECT_FALSE(m_pDlg->IsRecording());
        ExpectRecordEntries("Rec&ord to File...");
        EXPECT_EQ(StatusTip(), "");
        // StartRecording returns the bare reason, without the path. No handler is armed for this
        // call, so a message box here would hold the test up.
        EXPECT_EQ(m_pDlg->StartRecording(c.strPath), c.strReason);
    }
}

// The disk runs full: the recording stops and says why, the server goes on.
TEST_F(RecordWindowTest, AFailedWriteStopsTheRecordingAndTheServerGoesOn)
{
    const QString strFull = PathOf("full.pcap");
    // /dev/full can be opened, but writes to it fail with ENOSPC. The link gives it a name in the
    // test's folder, and the failure comes after the recording has started, not when the file is
    // opened.
    ASSERT_EQ(::symlink("/dev/full", strFull.toLocal8Bit().constData()), 0);
    m_pDlg->RecordToFile(strFull);
    ASSERT_TRUE(m_pDlg->IsRecording());
    const std::uint16_t port = StartServer();
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send(MakePackage(1, "first", 1, 1, {0x01})));
    const QString strStopped = "Recording stopped: " + ReasonOf(ENOSPC);
    // The write fails while traffic is being served, so the tooltip is polled. It must show the
    // client still connected next to the reason.
    EXPECT_TRUE(WaitUntil([&] { return StatusTip() == Listening(port, 1) + "\n" + strStopped; }))
        << StatusTip().toStdString();
    EXPECT_FALSE(m_pDlg->IsRecording());
    ExpectRecordEntries("Rec&ord to File...");

    ASSERT_TRUE(client.Send(MakePackage(2, "second", 1, 1, {0x02})));
    EXPECT_TRUE(WaitUntil([&] { return Rows() == 2; }));
    // Rows count from 0, so row 1 is the package sent after the recording had failed; column 3
    // holds its tag.
    EXPECT_EQ(Table().Model().index(1, 3).data().toString(), "second");
    // The reason stays until the next recording starts.
    EXPECT_EQ(StatusTip(), Listening(port, 1) + "\n" + strStopped);
    m_pDlg->RecordToFile(PathOf("after.pcap"));
    EXPECT_EQ(StatusTip(), Listening(port, 1) + "\nRecording to " + PathOf("after.pcap"));
    StopServer();
}

// The clients the closing window drops still end their conversations in the file.
TEST_F(RecordWindowTest, ClosingTheWindowCompletesTheFile)
{
    if (!HasTshark())
        GTEST_SKIP() << "tshark is not installed";
    m_pDlg->RecordToFile(PathOf("closing.pcap"));
    const std::uint16_t port = StartServer();
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port));
    const Bytes package = MakePackage(4, "last", 1, 1, {0x44, 0x45});
    ASSERT_TRUE(client.Send(package));
    ASSERT_TRUE(WaitUntil([&] { return Rows() == 1; }));
    // The window is closed with the server running and the client connected. There is no
    // StopServer and no StopRecording, so closing has to do the work of both.
    m_pDlg->close();
    EXPECT_FALSE(m_pDlg->IsRecording());
    EXPECT_TRUE(client.WaitClosed(2s));

    const fs::path file = FileOf("closing.pcap");
    const std::vector<std::string> faults = AnalysisFaults(file);
    EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
    EXPECT_EQ(ReceivedOn(file, port), package);
    // Asks for frames with a FIN from the server's port, one frame number per line. Exactly one is
    // expected, as the server ends its side of the single conversation once.
    const ToolResult fin = Tshark(
        file, "tcp.flags.fin == 1 && tcp.srcport == " + std::to_string(port), {"frame.number"});
    EXPECT_EQ(SplitLines(fin.out).size(), 1u) << fin.out << fin.err;
}

// ---- --record in window mode, through the real executable.

// The program run with the test's environment, so on the offscreen platform; its standard
// error goes to a file in `dir`. Killed when still running at the end.
class WindowProcess {
public:
    WindowProcess(const std::vector<std::string>& args, const fs::path& dir)
        : m_errPath(dir / "window.err")
    {
        // The file action opens the error file as descriptor 2 in the child, leaving the test's
        // own standard error alone. O_TRUNC keeps output of an earlier process in the same folder
        // out of Err().
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, m_errPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // argv holds the program's path, then the arguments, then a null pointer. The pointers
        // borrow from `args`, which has to live only until posix_spawn returns.
        std::vector<char*> argv{const_cast<char*>(TOLVANE_EXE)};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // After a failed spawn the pid is not to be relied on, so it is set back to -1. The `> 0`
        // checks then matter: kill with -1 would signal every process it may, and waitpid with -1
        // would reap any child, such as another test process.
        if (posix_spawn(&m_pid, TOLVANE_EXE, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~WindowProcess()
    {
        // Exited() reaps a program that has already ended. One still running is killed and then
        // waited for, so no zombie is left behind.
        if (m_pid > 0 && !Exited()) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool Exited()
    {
        // waitpid reports the end of a child only once, so the result is kept in m_bExited and
        // m_nStatus and the call is not repeated. WNOHANG lets callers poll.
        if (!m_bExited && m_pid > 0 && ::waitpid(m_pid, &m_nStatus, WNOHANG) == m_pid)
            m_bExited = true;
        return m_bExited;
    }
    // The exit code, or -1 when the program has not ended by itself in time.
    int WaitExit(std::chrono::milliseconds limit)
    {
        ConsoleProcess::WaitFor([this] { return Exited(); }, limit);
        // A program ended by a signal also gives -1, because WIFEXITED is false for it.
        return m_bExited && WIFEXITED(m_nStatus) ? WEXITSTATUS(m_nStatus) : -1;
    }
    std::string Err() const { return ReadWholeFile(m_errPath); }

private:
    fs::path m_errPath;
    pid_t m_pid = -1;
    bool m_bExited = false;
    int m_nStatus = 0;
};

TEST(WindowCommandLine, RecordStartsWithTheWindow)
{
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / "start.pcap";
    // Declared after `dir` and so destroyed before it: the program is ended before its folder is
    // removed.
    WindowProcess window({"--record", file.string()}, file.parent_path());
    // The wait also ends when the program exits, so a failed start is reported at once and not
    // after ten seconds.
    EXPECT_TRUE(ConsoleProcess::WaitFor([&] { return fs::exists(file) || window.Exited(); }, 10s));
    EXPECT_TRUE(fs::exists(file)) << window.Err();
    EXPECT_FALSE(window.Exited()) << window.Err();
}

// A desktop file or a script opens the window listening, answering, on the port it names.
TEST(WindowCommandLine, PresetsStartTheWindowListening)
{
    QTemporaryDir dir;
    // FreePort only picks a port; another program may take it before the window binds it. Each
    // attempt uses a new port and a new process, and the old process is ended as its turn of the
    // loop ends.
    for (int nAttempt = 0; nAttempt < 5; ++nAttempt) {
        const std::uint16_t port = FreePort();
        WindowProcess window({"--port", std::to_string(port), "--response", "--start"},
                             dir.path().toStdString());
        LoopbackClient client;
        // Connect is tried again and again until the window listens, so a successful connection is
        // the sign that --start took effect.
        ConsoleProcess::WaitFor([&] { return client.Connect(port) || window.Exited(); }, 10s);
        if (window.Exited() || !client.Connected())
            continue;  // another program took the port first
        ASSERT_TRUE(client.Send(MakePackage(1, "preset", 1, 1, {0x01})));
        // Ten zero bytes are the response, so reading them shows that --response took effect as
        // well.
        EXPECT_EQ(client.Read(10), Bytes(10, 0)) << window.Err();
        return;
    }
    FAIL() << "the window never listened on the port it was given";
}

TEST(WindowCommandLine, AFileThatCannotBeOpenedEndsTheStart)
{
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / "missing" / "x.pcap";
    // The error file goes into the temporary folder itself, two levels up from x.pcap, because the
    // folder "missing" does not exist.
    WindowProcess window({"--record", file.string()}, file.parent_path().parent_path());
    EXPECT_EQ(window.WaitExit(10s), 1);
    // Searched for and not compared whole, so other lines on standard error do not matter.
    EXPECT_NE(window.Err().find("tolvane: cannot record to " + file.string() +
                                ": No such file or directory\n"),
              std::string::npos)
        << window.Err();
}

// ---- Round trips: a run recorded from the window, read with the dissector, replayed.

struct Package {
    std::uint16_t type;
    std::string tag;  // without commas: tshark joins a frame's packages with them
    std::uint16_t total;
    std::uint16_t current;
    Bytes data;  // never empty, for the same reason

    Bytes Encoded() const { return MakePackage(type, tag, total, current, data); }
    // As the dissector's fields show it.
    std::string Fields() const
    {
        // kSplit gives "1|split|1|1|3|01 02 03": type, tag, total, current, data length, then the
        // data in lowercase hex with spaces between the bytes.
        std::string hex;
        for (unsigned char byte : data) {
            // Room for a space, two hex digits and the closing null; the first byte goes without
            // the space.
            char szByte[4];
            std::snprintf(szByte, sizeof szByte, "%s%02x", hex.empty() ? "" : " ", byte);
            hex += szByte;
        }
        return std::to_string(type) + "|" + tag + "|" + std::to_string(total) + "|" +
               std::to_string(current) + "|" + std::to_string(data.size()) + "|" + hex;
    }
};

const Package kSplit{1, "split", 1, 1, {0x01, 0x02, 0x03}};
// The three data parts are 1, 2 and 3 bytes long with different values, so packages that are
// swapped or cut at the wrong place show up in the comparison.
const Package kTrio[] = {{2, "trio-a", 3, 1, {0x0A}},
                         {2, "trio-b", 3, 2, {0x0B, 0x0B}},
                         {2, "trio-c", 3, 3, {0x0C, 0x0C, 0x0C}}};
const Package kBulk{9, "bulk", 1, 1, CountingData(1500)};
const Package kReset{5, "reset", 1, 1, {0x55}};
const Package kClosed{6, "closed", 1, 1, {0x66, 0x67}};

std::vector<std::string> DissectorArgs(const fs::path& file, std::uint16_t port)
{
    std::vector<std::string> args{kTshark, "-n", "-X",
                                  std::string("lua_script:") + TOLVANE_DISSECTOR, "-r",
                                  file.string()};
    // Ports other than 502 are assigned to the dissector by hand, for example
    // "tcp.port==40001,tolvane". For 502 tshark is left to pick the dissector without that.
    if (port != 502)
        args.insert(args.end(), {"-d", "tcp.port==" + std::to_string(port) + ",tolvane"});
    return args;
}

// Every package the dissector finds going to the server, in file order.
std::vector<std::string> DissectedPackages(const fs::path& file, std::uint16_t port)
{
    std::vector<std::string> args = DissectorArgs(file, port);
    // The destination port limits the result to frames going to the server; tshark prints one line
    // per matching frame, with "|" between the fields.
    args.insert(args.end(), {"-Y", "tolvane.type && tcp.dstport == " + std::to_string(port),
                             "-T", "fields", "-E", "separator=|"});
    // The order has to match Package::Fields(), since the results are compared as whole strings.
    for (const char* pszField : {"tolvane.type", "tolvane.tag", "tolvane.total",
                                 "tolvane.current", "tolvane.length", "tolvane.data"})
        args.insert(args.end(), {"-e", pszField});
    std::vector<std::string> packages;
    for (const std::string& line : SplitLines(RunTool(args, file.parent_path()).out)) {
        std::vector<std::vector<std::string>> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '|');)
            fields.push_back(SplitAt(field, ','));
        // Turns columns into packages. A frame with the trio reads
        // "2,2,2|trio-a,trio-b,trio-c|3,3,3|1,2,3|1,2,3|0a,0b 0b,0c 0c 0c", and i = 0 picks
        // "2|trio-a|3|1|1|0a". The number of types decides how many packages there are.
        for (std::size_t i = 0; !fields.empty() && i < fields[0].size(); ++i) {
            std::string package;
            // A field with fewer values than there are types gives "?", which fails the comparison
            // visibly and avoids an index past the end.
            for (const std::vector<std::string>& values : fields)
                package += (package.empty() ? "" : "|") + (i < values.size() ? values[i] : "?");
            packages.push_back(package);
        }
    }
    return packages;
}

// The bytes of every response the dissector finds, joined in file order.
Bytes DissectedResponses(const fs::path& file, std::uint16_t port)
{
    std::vector<std::string> args = DissectorArgs(file, port);
    args.insert(args.end(),
                {"-Y", "tolvane.response", "-T", "fields", "-e", "tolvane.response.bytes"});
    std::string hex;
    for (char c : RunTool(args, file.parent_path()).out) {
        // Drops line breaks and separators, so the responses of all frames run together as one hex
        // string. The cast is needed because isxdigit is undefined for negative char values.
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += c;
    }
    return FromHex(hex);
}

// The conversations of `file` each in a capture of its own, in the order they began.
std::vector<fs::path> SplitByConnection(const fs::path& file, int nConnections)
{
    std::vector<fs::path> parts;
    for (int i = 0; i < nConnections; ++i) {
        parts.push_back(file.parent_path() / ("connection" + std::to_string(i) + ".pcap"));
        // tshark numbers TCP streams from 0 in the order they first appear, so connection0 is the
        // earliest. "-F pcap" is given because tshark writes pcapng by default.
        RunTool({kTshark, "-r", file.string(), "-Y", "tcp.stream == " + std::to_string(i), "-F",
                 "pcap", "-w", parts.back().string()},
                file.parent_path());
    }
    return parts;
}

// A fresh console server, replayed into one connection after another.
struct ReplayTarget {
    std::unique_ptr<ConsoleProcess> process;
    std::uint16_t port = 0;

    // Another program may take the port between the choice and the bind; then a new one is
    // tried. A first connection shows that it listens; the rows restart at every accept.
    bool Start()
    {
        for (int nAttempt = 0; nAttempt < 5; ++nAttempt) {
            port = FreePort();
            // Replaces the process of the attempt before. It stays set even when all attempts
            // fail, so the caller can still read its error output.
            process = std::make_unique<ConsoleProcess>(
                std::vector<std::string>{"--console", "--port", std::to_string(port)});
            const bool bListening = ConsoleProcess::WaitFor(
                [this] { return LoopbackClient().Connect(port) || process->Exited(); }, 10s);
            if (bListening && !process->Exited())
                return true;
        }
        return false;
    }

    // Replays `part`, then waits for the rows to come to `nRows` in all.
    void Replay(const fs::path& part, std::size_t nRows)
    {
        const ToolResult run = RunTool({TOLVANE_SEND_PATH, "--replay", part.string(), "--port",
                                        std::to_string(port), "--no-delay"},
                                       part.parent_path());
        EXPECT_EQ(run.nExitCode, 0) << run.out << run.err;
        EXPECT_TRUE(process->ReadOutUntil(
            [nRows](const std::string& out) {
                // Counts line ends in all output since the process started, so nRows is the total
                // over all replays so far, not the rows of this part. Waiting for it keeps the
                // next part's rows behind this one's.
                return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= nRows;
            },
            10s))
            << process->Out();
    }
};

// One connection sends a package byte by byte, three packages in one write and a 1500-byte
// package and stays until the server stops; a second is reset after its package's response;
// a third closes after its response. Responses are on.
TEST_F(RecordWindowTest, RecordedRunReadsAsSentAndReplaysToTheSameRows)
{
    if (!HasTshark())
        GTEST_SKIP() << "tshark is not installed";
    m_pDlg->RecordToFile(PathOf("round.pcap"));
    // Set before the server starts, so that the first package is already answered.
    Item<QCheckBox>(IDC_CHECK_RESPONSE).setChecked(true);
    const std::uint16_t port = StartServer();
    LoopbackClient staying;
    ASSERT_TRUE(staying.Connect(port));
    ASSERT_TRUE(staying.SendByteByByte(kSplit.Encoded()));
    // One row for a package that arrived byte by byte. Waiting after each send also fixes the
    // order of the rows, which is compared later.
    ASSERT_TRUE(WaitUntil([&] { return Rows() == 1; }));
    ASSERT_TRUE(staying.Send(Joined({kTrio[0].Encoded(), kTrio[1].Encoded(), kTrio[2].Encoded()})));
    ASSERT_TRUE(WaitUntil([&] { return Rows() == 4; }));
    ASSERT_TRUE(staying.Send(kBulk.Encoded()));
    ASSERT_TRUE(WaitUntil([&] { return Rows() == 5; }));
    // Indexed by connection in the order they open: 0 is the staying client, 1 the reset one, 2
    // the closed one.
    Bytes responses[3];
    {
        LoopbackClient reset(port);
        ASSERT_TRUE(reset.Send(kReset.Encoded()));
        // The response is read and the row awaited before Reset(), because a reset may throw away
        // data still under way.
        responses[1] = reset.Read(10);
        ASSERT_TRUE(WaitUntil([&] { return Rows() == 6; }));
        reset.Reset();
    }
    {
        LoopbackClient closed(port);
        ASSERT_TRUE(closed.Send(kClosed.Encoded()));
        responses[2] = closed.Read(10);
        ASSERT_TRUE(WaitUntil([&] { return Rows() == 7; }));
    }
    // Back to one client means the server has noticed both the reset and the close, so those ends
    // come before the recording stops. startsWith is used because the recording line follows.
    ASSERT_TRUE(WaitUntil([&] { return StatusTip().startsWith(Listening(port, 1)); }));
    // Copied now as the reference for the replay at the end.
    std::vector<std::string> rows;
    for (int nRow = 0; nRow < Rows(); ++nRow)
        rows.push_back(Table().RowLine(nRow).toStdString());
    StopServer();
    // The limit is far above what was sent back, so the read takes whatever responses the
    // connection got until the server closed it.
    responses[0] = staying.Read(1 << 20);
    // Stopped after the server, so the end of the staying connection is recorded too.
    m_pDlg->StopRecording();

    const fs::path file = FileOf("round.pcap");
    const std::vector<std::string> faults = AnalysisFaults(file);
    EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
    std::vector<std::string> expected;
    for (const Package& p : {kSplit, kTrio[0], kTrio[1], kTrio[2], kBulk, kReset, kClosed})
        expected.push_back(p.Fields());
    EXPECT_EQ(DissectedPackages(file, port), expected);
    EXPECT_EQ(responses[1], Bytes(10, 0));
    EXPECT_EQ(responses[2], Bytes(10, 0));
    // Connection order equals file order here because the staying client sends nothing more once
    // the second has connected.
    EXPECT_EQ(DissectedResponses(file, port), Joined({responses[0], responses[1], responses[2]}));

    ReplayTarget target;
    ASSERT_TRUE(target.Start()) << target.process->Err();
    // Running totals: 1 split + 3 trio + 1 bulk = 5 from the first connection, then one more from
    // each of the other two.
    const std::size_t nRowsAfter[] = {5, 6, 7};
    const std::vector<fs::path> parts = SplitByConnection(file, 3);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(parts[i].filename().string());
        target.Replay(parts[i], nRowsAfter[i]);
    }
    // The console server's rows must equal those the window showed, although they came from the
    // recording and not from the original clients.
    ExpectRows(target.process->OutLines(), rows);
}

}  // namespace
