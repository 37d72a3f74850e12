// SPDX-License-Identifier: GPL-3.0-or-later
// Who may connect, in the real window: the Address field, Listen on..., the allow-list's
// refusals in the status label, and IPv6 senders in the table and the History window.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/AllowList.h"
#include "server/WindowOps.h"
#include "tests/DialogTestTools.h"
#include "tests/support/Loopback6.h"
#include "tests/support/TestPackages.h"
#include "ui/HistoryDlg.h"
#include "ui/HistoryModel.h"
#include "ui/ListenDlg.h"
#include "ui/PackageTable.h"
#include "ui/TolvaneDlg.h"

namespace {

// A blocking client from `source` to `target`:`port`, either family, straight on POSIX.
int ConnectFrom(const char* szSource, const char* szTarget, std::uint16_t port)
{
    // The numeric flags keep name lookups out of it, and the family left at zero lets the same
    // hints take IPv4 and IPv6 texts.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pFrom = nullptr;
    addrinfo* pTo = nullptr;
    int fd = -1;
    // Source port "0" lets the system choose a free local port in bind. If the first lookup fails
    // the second is not tried and pTo stays null.
    if (::getaddrinfo(szSource, "0", &hints, &pFrom) == 0 &&
        ::getaddrinfo(szTarget, std::to_string(port).c_str(), &hints, &pTo) == 0) {
        // The socket has the target's family, so both texts must be of one family or bind fails
        // and the caller gets -1.
        fd = ::socket(pTo->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd, pFrom->ai_addr, pFrom->ai_addrlen) != 0 ||
            ::connect(fd, pTo->ai_addr, pTo->ai_addrlen) != 0) {
            ::close(fd);
            // Callers read errno after a -1, so nothing from here to the return should disturb
            // what the failed call left there.
            fd = -1;
        }
    }
    if (pFrom != nullptr)
        ::freeaddrinfo(pFrom);
    if (pTo != nullptr)
        ::freeaddrinfo(pTo);
    // An open socket belongs to the caller, who closes it.
    return fd;
}

// Works for both families because the port lies at the same offset in sockaddr_in and
// sockaddr_in6.
std::uint16_t LocalPortOf(int fd)
{
    sockaddr_storage local{};
    socklen_t nLen = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &nLen);
    return ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
}

// Closes the next message box and keeps its text.
void CloseNextMessageBox(QString& strText)
{
    // Has to be called before the step that opens the box, since that step blocks until the box
    // closes. The text is written through a reference, so the caller's string must still exist
    // then; if no message box is up, it stays as it was.
    QTimer::singleShot(0, [&strText] {
        if (auto* pBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            strText = pBox->text();
            pBox->accept();
        }
    });
}

class ListenWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_strOldDir = QDir::currentPath();
        QDir::setCurrent(m_dir.path());
        // Built after the folder change, so relative paths used from the constructor on resolve in
        // the temporary folder.
        m_pDlg = std::make_unique<CTolvaneDlg>();
        ASSERT_TRUE(ShowActive(*m_pDlg));
    }
    void TearDown() override
    {
        // The window goes first, while the temporary folder is still current, so nothing it does
        // on closing touches the old folder.
        m_pDlg.reset();
        QDir::setCurrent(m_strOldDir);
    }

    QLineEdit& Port() { return *static_cast<QLineEdit*>(m_pDlg->GetDlgItem(IDC_EDIT_PORT)); }
    QPushButton& Button() { return *static_cast<QPushButton*>(m_pDlg->GetDlgItem(IDC_BUTTON_SERVER)); }
    QLabel& StatusLabel() { return *static_cast<QLabel*>(m_pDlg->GetDlgItem(IDC_STATIC_STATUS)); }
    QString Status() { return StatusLabel().text(); }
    CPackageTable& Table() { return *static_cast<CPackageTable*>(m_pDlg->GetDlgItem(IDC_LIST_PACKAGES)); }
    bool WaitRunning()
    {
        // Looks at the tooltip because the label's text moves on to messages about clients.
        return WaitUntil([&] { return StatusLabel().toolTip().startsWith("Listening on "); });
    }
    // The port listened on, from the status label's tooltip.
    std::uint16_t ListeningPort(const QString& strAddress)
    {
        const QString strPrefix = "Listening on " + strAddress + ":";
        const QString strTip = StatusLabel().toolTip();
        return strTip.startsWith(strPrefix)
                   ? static_cast<std::uint16_t>(strTip.mid(strPrefix.size()).section(' ', 0, 0).toUInt())
                   : 0;
    }
    void StartOnAnyPort()
    {
        // Port 0 has the system pick a free one, so tests do not collide with each other or with
        // other servers; ListeningPort then tells which it was.
        Port().setText("0");
        Button().click();
    }

    QTemporaryDir m_dir;
    QString m_strOldDir;
    std::unique_ptr<CTolvaneDlg> m_pDlg;
};

}  // namespace

TEST_F(ListenWindowTest, TheAddressFieldShowsOnlyOnceGivenAndTheServerListensThere)
{
    QLineEdit& address = m_pDlg->AddressField();
    EXPECT_TRUE(address.isHidden());
    // Taken before the field appears, to show below that Port is moved but not resized.
    const QRect rectPort = Port().geometry();
    m_pDlg->ShowAddressField("127.0.0.2");
    EXPECT_FALSE(address.isHidden());
    EXPECT_GT(Port().x(), address.geometry().right()) << "Port moves right of the address";
    EXPECT_EQ(Port().size(), rectPort.size());
    // QRect::right() is x + width - 1, hence the 1 added before comparing with a width.
    EXPECT_LE(m_pDlg->findChild<QGroupBox*>()->geometry().right() + 1, m_pDlg->width());

    StartOnAnyPort();
    ASSERT_TRUE(WaitRunning());
    EXPECT_FALSE(address.isEnabled());
    const std::uint16_t port = ListeningPort("127.0.0.2");
    ASSERT_NE(port, 0) << StatusLabel().toolTip().toStdString();
    EXPECT_EQ(ConnectFrom("127.0.0.1", "127.0.0.1", port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    const int fd = ConnectFrom("127.0.0.1", "127.0.0.2", port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WaitUntil([&] { return Status().startsWith("Status: Client connected from 127.0.0.1:"); }));
    ::close(fd);
    Button().click();
    ASSERT_TRUE(WaitUntil([&] { return Status() == "Status: Server Shut down."; }));
    EXPECT_TRUE(address.isEnabled());
}

TEST_F(ListenWindowTest, ABadAddressIsToldAndTheWindowStaysIdle)
{
    m_pDlg->ShowAddressField("127.0.0.1:5020");
    QString strBox;
    // Armed before the click, because the message box blocks inside it.
    CloseNextMessageBox(strBox);
    StartOnAnyPort();
    EXPECT_EQ(strBox.toStdString(), "--listen '127.0.0.1:5020': the port goes into the Port field");
    EXPECT_EQ(Button().text(), "Server &Start up");
    EXPECT_TRUE(Port().isEnabled());
    EXPECT_EQ(Port().text(), "0");
    EXPECT_EQ(m_pDlg->AddressField().text(), "127.0.0.1:5020");
    EXPECT_EQ(Status(), "Status:WS2_32.dll initialized.");
}

TEST_F(ListenWindowTest, ListenOnSetsTheAllowListThatRefusesOthers)
{
    // The dialog is modal and blocks trigger(), so its input is queued beforehand. The ASSERT
    // leaves this lambda, not the test.
    QTimer::singleShot(0, [] {
        auto* pDlg = qobject_cast<CListenDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(pDlg, nullptr);
        pDlg->AddressField().setText("127.0.0.1");
        pDlg->AllowField().setText("127.0.0.3/32");
        pDlg->accept();
    });
    m_pDlg->GetListenAction()->trigger();
    EXPECT_EQ(m_pDlg->AddressField().text(), "127.0.0.1");
    EXPECT_EQ(m_pDlg->Allow().Text(), "127.0.0.3/32");

    StartOnAnyPort();
    ASSERT_TRUE(WaitRunning());
    const std::uint16_t port = ListeningPort("127.0.0.1");
    ASSERT_NE(port, 0);
    const int fd = ConnectFrom("127.0.0.2", "127.0.0.1", port);
    // The connect succeeds even for a sender not on the list: the system completes the handshake
    // before the server takes the connection and refuses it.
    ASSERT_GE(fd, 0);
    const QString strRefused = QStringLiteral("Status: Refused 127.0.0.2:%1 (not in --allow)").arg(LocalPortOf(fd));
    EXPECT_TRUE(WaitUntil([&] { return Status() == strRefused; })) << Status().toStdString();
    pollfd pfd{fd, POLLIN, 0};
    // Bounds the wait to 10 seconds, so the blocking recv below cannot hang the test.
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
    char byte = 0;
    // An orderly close would give 0; -1 with ECONNRESET shows that the connection was reset.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    ::close(fd);
    // The log may be written after the status changes, so the file is opened and read anew at each
    // try.
    EXPECT_TRUE(WaitUntil([&] {
        std::ifstream in("Error.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("Connection refused by the allow-list from 127.0.0.2:") != std::string::npos;
    }));
}

TEST_F(ListenWindowTest, IPv6SendersShowInBracketsInTheTableAndTheHistory)
{
    SKIP_WITHOUT_IPV6_LOOPBACK();
    const QString strSession = m_dir.filePath("s.sqlite");
    ASSERT_EQ(m_pDlg->StartSession(strSession, 1766300000000000), "");
    m_pDlg->ShowAddressField("::1");
    StartOnAnyPort();
    ASSERT_TRUE(WaitRunning());
    // The tooltip writes IPv6 addresses in brackets, unlike the Address field, which takes the
    // bare "::1".
    const std::uint16_t port = ListeningPort("[::1]");
    ASSERT_NE(port, 0) << StatusLabel().toolTip().toStdString();
    const int fd = ConnectFrom("::1", "::1", port);
    ASSERT_GE(fd, 0);
    const std::vector<unsigned char> package = MakePackage(1, "six", 1, 1, {});
    ASSERT_EQ(::send(fd, package.data(), package.size(), 0), static_cast<ssize_t>(package.size()));
    const QString strSender = QStringLiteral("[::1]:%1").arg(LocalPortOf(fd));
    EXPECT_TRUE(WaitUntil([&] { return Status() == "Status: Client connected from " + strSender; }))
        << Status().toStdString();
    ASSERT_TRUE(WaitUntil([&] { return Table().model()->rowCount() == 1; }));
    EXPECT_TRUE(Table().model()->index(0, 3).data(Qt::ToolTipRole).toString().startsWith(strSender + " \u00B7 "));

    m_pDlg->ShowHistory();
    CHistoryDlg* pHistory = m_pDlg->HistoryWindow();
    ASSERT_NE(pHistory, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return pHistory->Model().rowCount() == 1; }));
    bool bFound = false;
    // Searches all columns, so the test does not depend on where the History window puts the
    // sender.
    for (int nColumn = 0; nColumn < pHistory->Model().columnCount(); ++nColumn)
        bFound = bFound || pHistory->Model().index(0, nColumn).data().toString() == strSender;
    EXPECT_TRUE(bFound);
    ::close(fd);
}

TEST(ListenWindowPresets, AGivenAddressFillsTheFieldAsTheWindowOpens)
{
    CTolvaneDlg dlg;
    WindowPresets presets;
    presets.strListen = "127.0.0.2";
    // The presets go in before the window is shown, since the field is to be filled as it opens.
    dlg.SetPresets(presets);
    ASSERT_TRUE(ShowActive(dlg));
    EXPECT_FALSE(dlg.AddressField().isHidden());
    EXPECT_EQ(dlg.AddressField().text(), "127.0.0.2");
}
