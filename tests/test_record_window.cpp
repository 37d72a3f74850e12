#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CaptureFileCheck.h"
#include "ConsoleProcess.h"
#include "LoopbackClient.h"
#include "PackageTable.h"
#include "Socket.h"
#include "TolvaneDlg.h"
#include "WindowOps.h"

void PrintTo(const QString& str, std::ostream* pStream)
{
    *pStream << '"' << str.toStdString() << '"';
}

namespace {

using namespace std::chrono_literals;
using namespace capture_check;
namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

bool ShowActive(QWidget& dlg)
{
    dlg.show();
    dlg.activateWindow();
    return QTest::qWaitForWindowActive(&dlg);
}

template <class Pred>
bool WaitUntil(Pred pred, int nTimeoutMs = 10000)
{
    return QTest::qWaitFor(pred, nTimeoutMs);
}

std::uint16_t FreePort()
{
    const SOCKET s = CreateTcpSocket();
    BindAnyAddress(s, 0);
    const std::uint16_t port = LocalPort(s);
    CloseSocket(s);
    return port;
}

QStringList MenuTexts(const QMenu& menu)
{
    QStringList texts;
    for (const QAction* pAction : menu.actions())
        texts << (pAction->isSeparator() ? QStringLiteral("-") : pAction->text());
    return texts;
}

QString ReasonOf(int nError)
{
    return QString::fromLocal8Bit(std::strerror(nError));
}

// Runs `act` once a modal dialog of type T is open, then lets the caller's modal run go on.
template <class T>
void WhenModalOpens(std::function<void(T&)> act)
{
    QTimer::singleShot(0, [act] {
        ASSERT_TRUE(WaitUntil([] { return qobject_cast<T*>(QApplication::activeModalWidget()) != nullptr; }));
        act(*qobject_cast<T*>(QApplication::activeModalWidget()));
    });
}

class RecordWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_strOldDir = QDir::currentPath();
        QDir::setCurrent(m_dir.path());  // the error log goes there
        m_pDlg = std::make_unique<CTolvaneDlg>();
        ASSERT_TRUE(ShowActive(*m_pDlg));
    }
    void TearDown() override
    {
        m_pDlg.reset();
        QDir::setCurrent(m_strOldDir);
    }

    template <class T>
    T& Item(int nID) { return *static_cast<T*>(m_pDlg->GetDlgItem(nID)); }
    QPushButton& Button() { return Item<QPushButton>(IDC_BUTTON_SERVER); }
    CPackageTable& Table() { return Item<CPackageTable>(IDC_LIST_PACKAGES); }
    QString Status() { return Item<QLabel>(IDC_STATIC_STATUS).text(); }
    QString StatusTip() { return Item<QLabel>(IDC_STATIC_STATUS).toolTip(); }
    int Rows() { return Table().model()->rowCount(); }
    QString PathOf(const QString& strName) const { return m_dir.filePath(strName); }
    fs::path FileOf(const QString& strName) const { return PathOf(strName).toStdString(); }

    std::uint16_t StartServer()
    {
        const std::uint16_t port = FreePort();
        Item<QLineEdit>(IDC_EDIT_PORT).setText(QString::number(port));
        Button().click();
        EXPECT_EQ(Button().text(), "Server Shutdown");
        return port;
    }
    void StopServer()
    {
        Button().click();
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
        EXPECT_EQ(MenuTexts(Table().ContextMenu()),
                  QStringList({"Copy Row", "Copy Data as Hex", "Copy Data as Text", "Details...",
                               strText, "-", "Save Rows As..."}));
        const QStringList system = MenuTexts(*m_pDlg->GetSystemMenu());
        EXPECT_EQ(system.mid(system.size() - 4),
                  QStringList({"-", strText, "-", "&About Tolvane..."}));
    }

    QTemporaryDir m_dir;
    QString m_strOldDir;
    std::unique_ptr<CTolvaneDlg> m_pDlg;
};

// The bytes of every connection towards `port`, joined in file order.
Bytes ReceivedOn(const fs::path& file, std::uint16_t port)
{
    Bytes bytes;
    for (const auto& [ports, payload] : PayloadsByPorts(file)) {
        if (ports.second == port)
            bytes.insert(bytes.end(), payload.begin(), payload.end());
    }
    return bytes;
}

Bytes Joined(const std::vector<Bytes>& parts)
{
    Bytes bytes;
    for (const Bytes& part : parts)
        bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

// ---- The menus' entry, the recorder's life across server runs, failures.

TEST_F(RecordWindowTest, RecordToFileAsksForACaptureFileFromEitherMenu)
{
    ExpectRecordEntries("Record to File...");
    QMenu* menus[] = {&Table().ContextMenu(), m_pDlg->GetSystemMenu()};
    for (QMenu* pMenu : menus) {
        SCOPED_TRACE(pMenu == menus[0] ? "table menu" : "system menu");
        const QString strBase = pMenu == menus[0] ? "from-table" : "from-system";
        bool bAsked = false;
        WhenModalOpens<QFileDialog>([&](QFileDialog& dlgFile) {
            bAsked = true;
            EXPECT_EQ(dlgFile.acceptMode(), QFileDialog::AcceptSave);
            EXPECT_EQ(dlgFile.defaultSuffix(), "pcap");
            dlgFile.selectFile(PathOf(strBase));
            static_cast<QDialog&>(dlgFile).accept();  // as its Save button does
        });
        QAction* pEntry = pMenu->actions()[MenuTexts(*pMenu).indexOf("Record to File...")];
        pEntry->trigger();
        EXPECT_TRUE(bAsked);
        ASSERT_TRUE(m_pDlg->IsRecording());
        EXPECT_TRUE(fs::exists(FileOf(strBase + ".pcap")));
        ExpectRecordEntries("Stop Recording");
        EXPECT_EQ(StatusTip(), "Recording to " + PathOf(strBase + ".pcap"));

        pMenu->actions()[MenuTexts(*pMenu).indexOf("Stop Recording")]->trigger();
        EXPECT_FALSE(m_pDlg->IsRecording());
        ExpectRecordEntries("Record to File...");
        EXPECT_EQ(StatusTip(), "");
    }

    // A file dialog given up on starts nothing.
    WhenModalOpens<QFileDialog>([](QFileDialog& dlgFile) { dlgFile.reject(); });
    m_pDlg->GetRecordAction()->trigger();
    EXPECT_FALSE(m_pDlg->IsRecording());
    ExpectRecordEntries("Record to File...");
}

// One recording spans two server runs; what comes after its stop is served but not recorded.
TEST_F(RecordWindowTest, RecordsAcrossServerRunsAndTsharkReadsItCleanly)
{
    if (!HasTshark())
        GTEST_SKIP() << "tshark is not installed";
    const QString strPath = PathOf("runs.pcap");
    m_pDlg->RecordToFile(strPath);
    ASSERT_TRUE(m_pDlg->IsRecording());
    const QString strRecording = "Recording to " + strPath;
    EXPECT_EQ(StatusTip(), strRecording);

    const Bytes first = Joined({MakePackage(1, "first", 2, 1, {0x10, 0x11}),
                                MakePackage(1, "first", 2, 2, {0x12})});
    const std::uint16_t portFirst = StartServer();
    {
        LoopbackClient client;
        ASSERT_TRUE(client.Connect(portFirst));
        ASSERT_TRUE(WaitUntil([&] { return StatusTip() == Listening(portFirst, 1) + "\n" + strRecording; }))
            << StatusTip().toStdString();
        ASSERT_TRUE(client.Send(first));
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
    ASSERT_TRUE(WaitUntil([&] { return Rows() == 1; }));
    ExpectRecordEntries("Stop Recording");
    m_pDlg->GetRecordAction()->trigger();
    EXPECT_FALSE(m_pDlg->IsRecording());
    ExpectRecordEntries("Record to File...");
    EXPECT_EQ(StatusTip(), Listening(portSecond, 1));
    ASSERT_TRUE(client.Send(MakePackage(3, "unrecorded", 1, 1, {0x30})));
    ASSERT_TRUE(WaitUntil([&] { return Rows() == 2; }));
    StopServer();

    const fs::path file = FileOf("runs.pcap");
    const std::vector<std::string> faults = AnalysisFaults(file);
    EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
    EXPECT_EQ(ReceivedOn(file, portFirst), first);
    EXPECT_EQ(ReceivedOn(file, portSecond), second);
}

TEST_F(RecordWindowTest, AFileThatCannotBeOpenedShowsTheReason)
{
    const struct {
        const char* pszName;
        QString strPath;
        int nError;
    } cases[] = {
        {"missing folder", PathOf("missing/x.pcap"), ENOENT},
        {"a folder", m_dir.path(), EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        QString strShown;
        WhenModalOpens<QMessageBox>([&](QMessageBox& box) {
            strShown = box.text();
            box.accept();
        });
        m_pDlg->RecordToFile(c.strPath);
        EXPECT_EQ(strShown, c.strPath + " could not be opened: " + ReasonOf(c.nError));
        EXPECT_FALSE(m_pDlg->IsRecording());
        ExpectRecordEntries("Record to File...");
        EXPECT_EQ(StatusTip(), "");
        EXPECT_EQ(m_pDlg->StartRecording(c.strPath), ReasonOf(c.nError));
    }
}

// The disk runs full: the recording stops and says why, the server goes on.
TEST_F(RecordWindowTest, AFailedWriteStopsTheRecordingAndTheServerGoesOn)
{
    const QString strFull = PathOf("full.pcap");
    ASSERT_EQ(::symlink("/dev/full", strFull.toLocal8Bit().constData()), 0);
    m_pDlg->RecordToFile(strFull);
    ASSERT_TRUE(m_pDlg->IsRecording());
    const std::uint16_t port = StartServer();
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send(MakePackage(1, "first", 1, 1, {0x01})));
    const QString strStopped = "Recording stopped: " + ReasonOf(ENOSPC);
    EXPECT_TRUE(WaitUntil([&] { return StatusTip() == Listening(port, 1) + "\n" + strStopped; }))
        << StatusTip().toStdString();
    EXPECT_FALSE(m_pDlg->IsRecording());
    ExpectRecordEntries("Record to File...");

    ASSERT_TRUE(client.Send(MakePackage(2, "second", 1, 1, {0x02})));
    EXPECT_TRUE(WaitUntil([&] { return Rows() == 2; }));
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
    m_pDlg->close();
    EXPECT_FALSE(m_pDlg->IsRecording());
    EXPECT_TRUE(client.WaitClosed(2s));

    const fs::path file = FileOf("closing.pcap");
    const std::vector<std::string> faults = AnalysisFaults(file);
    EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
    EXPECT_EQ(ReceivedOn(file, port), package);
    const ToolResult fin =
        Tshark(file, "tcp.flags.fin == 1 && tcp.srcport == " + std::to_string(port), {"frame.number"});
    EXPECT_EQ(Lines(fin.out).size(), 1u) << fin.out << fin.err;
}

}  // namespace
