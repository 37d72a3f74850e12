// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/TolvaneDlg.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QResizeEvent>
#include <QShortcut>
#include <QStyle>
#include <QWindow>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "capture/CaptureRecorder.h"
#include "protocol/PackageLayouts.h"
#include "server/WindowOps.h"
#include "server/ErrorLog.h"
#include "server/ListenSocket.h"
#include "server/PortNumber.h"
#include "server/ServerThread.h"
#include "session/SessionStore.h"
#include "ui/AboutDlg.h"
#include "ui/AppIcon.h"
#include "ui/ConnectionTools.h"
#include "ui/DialogUnits.h"
#include "ui/GraphDlg.h"
#include "ui/HistoryDlg.h"
#include "ui/LayoutsDlg.h"
#include "ui/WindowPlacement.h"
#include "ui/ListenDlg.h"
#include "ui/QtWindowOps.h"
#include "ui/SaveFileDialog.h"

namespace {

QString ReasonText(int nError)
{
    QString strReason = QString::fromStdString(SocketErrorText(nError)).trimmed();
    return strReason.isEmpty() ? QStringLiteral("error %1").arg(nError) : strReason;
}

// `rect` grown, where it is too small, to `sizeHint`: wider to the right, taller about its
// middle.
QRect GrownToHint(QRect rect, QSize sizeHint)
{
    if (sizeHint.width() > rect.width())
        rect.setWidth(sizeHint.width());
    if (sizeHint.height() > rect.height()) {
        const int nExtra = sizeHint.height() - rect.height();
        rect.adjust(0, -nExtra / 2, 0, nExtra - nExtra / 2);
    }
    return rect;
}

void SetUpLabel(QLabel& label)
{
    label.setTextFormat(Qt::PlainText);
    label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

}  // namespace

QPoint IconOrigin(QSize sizeClient, QSize sizeIcon)
{
    return QPoint((sizeClient.width() - sizeIcon.width() + 1) / 2,
                  (sizeClient.height() - sizeIcon.height() + 1) / 2);
}

CTolvaneDlg::CTolvaneDlg(QWidget* pParent)
    : QDialog(pParent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                           Qt::WindowCloseButtonHint),
      m_hIcon(AppIcon()),
      m_groupSetting(QStringLiteral("Setting"), this),
      m_editPort(this),
      m_staticPort(QStringLiteral("Port:"), this),
      m_editAddress(this),
      m_staticAddress(QStringLiteral("Address:"), this),
      m_checkResponse(QStringLiteral("Response if the pocket is comming."), this),
      m_buttonServer(QStringLiteral("Server &Start up"), this),
      m_staticInterval(QStringLiteral("Interval:"), this),
      m_listPackages(this),
      m_staticStatus(QStringLiteral("Status:"), this),
      m_staticNow(this),
      m_menuSystem(this),
      m_actionListen(QStringLiteral("Liste&n on..."), this),
      m_pRecorder(std::make_unique<CaptureRecorder>()),
      m_actionRecord(this),
      m_pSession(std::make_unique<SessionStore>()),
      m_actionHistory(QStringLiteral("History..."), this),
      m_actionGraph(QStringLiteral("&Graph..."), this),
      m_actionMainWindow(QStringLiteral("&Main Window"), this),
      m_actionLayouts(QStringLiteral("La&youts..."), this)
{
    setWindowTitle(QStringLiteral("Tolvane"));
    setFont(DialogFont());
    CreateControls();
    BuildSystemMenu();
    m_listPackages.SetUp(font());
    // The worker's operations measure cell widths in the font the table was set up with.
    m_pOps = std::make_unique<QtWindowOps>(m_listPackages, m_staticStatus, m_staticInterval,
                                           m_checkResponse);
    connect(m_pOps.get(), &QtWindowOps::ServerStopped, this, &CTolvaneDlg::OnServerStopped);
    connect(m_pOps.get(), &QtWindowOps::ClientCountChanged, this, [this](int nClients) {
        m_nClients = nClients;
        UpdateStatusToolTip();
    });
    connect(&m_buttonServer, &QPushButton::clicked, this, &CTolvaneDlg::OnBnClickedServer);
    m_pTools = std::make_unique<CConnectionTools>(m_worker.WakeUp(), this);
    connect(m_pTools.get(), &CConnectionTools::ShowInHistory, this, &CTolvaneDlg::ShowHistoryOfConnection);
    connect(m_pTools.get(), &CConnectionTools::RulesChanged, this, &CTolvaneDlg::UpdateNowLine);
    connect(m_pTools.get(), &CConnectionTools::WindowCreated, this,
            [this](QWidget* pWindow, const QString& strName) { AdoptWindow(*pWindow, strName); });
    SetUpRecording();
    SetUpHistory();
    SetUpLayouts();
    SetUpListen();
    SetUpWindowActions();
    SetUpGraph();
}

CTolvaneDlg::~CTolvaneDlg()
{
    AbandonWorker();
    m_worker.Join();
    // Everything the last worker handed over goes into the file before the window goes. The
    // History window's reader closes first, so that the writer, closing last, folds the
    // journal into the file.
    delete m_pHistory;
    delete m_pGraph;
    // No window is left to say it in; as the console says it.
    if (m_pSession->IsOpen() && !m_pSession->Stop())
        std::fprintf(stderr, "tolvane: the session file %s is incomplete: %s\n",
                     m_pSession->Path().c_str(), m_pSession->LastError().c_str());
}

void CTolvaneDlg::CreateControls()
{
    const QSize sizeBase = DialogBaseUnits(font());
    m_sizeInitial = MapDialogRect(QRect(0, 0, 320, 200), sizeBase).size();
    setMinimumSize(m_sizeInitial);
    resize(m_sizeInitial);
    PlaceInDialogUnits(&m_groupSetting, sizeBase, 7, 6, 304, 40);
    PlaceInDialogUnits(&m_editPort, sizeBase, 40, 20, 40, 14);
    PlaceInDialogUnits(&m_staticPort, sizeBase, 17, 22, 17, 8);
    PlaceInDialogUnits(&m_checkResponse, sizeBase, 93, 20, 128, 10);
    PlaceInDialogUnits(&m_buttonServer, sizeBase, 231, 20, 65, 14);
    PlaceInDialogUnits(&m_staticInterval, sizeBase, 11, 50, 61, 8);
    PlaceInDialogUnits(&m_listPackages, sizeBase, 8, 62, 301, 127);
    PlaceInDialogUnits(&m_staticStatus, sizeBase, 75, 50, 198, 8);
    m_rectTableInitial = m_listPackages.geometry();
    m_rectStatusInitial = m_staticStatus.geometry();
    // In the room the first size leaves below the table.
    PlaceInDialogUnits(&m_staticNow, sizeBase, 8, 191, 301, 8);
    m_rectNowInitial = m_staticNow.geometry();
    m_staticNow.setAccessibleName(QStringLiteral("Server now"));
    m_staticPort.setBuddy(&m_editPort);
    m_editPort.setAccessibleName(QStringLiteral("Port"));
    m_listPackages.setAccessibleName(QStringLiteral("Packages"));
    m_rectCheckInitial = m_checkResponse.geometry();
    m_rectButtonInitial = m_buttonServer.geometry();

    for (QLabel* pLabel : {&m_staticPort, &m_staticInterval, &m_staticStatus, &m_staticNow, &m_staticAddress})
        SetUpLabel(*pLabel);
    m_editAddress.hide();
    m_staticAddress.hide();
    // Enter goes to the dialog, which clicks this button only while it has the focus.
    m_buttonServer.setAutoDefault(false);
    m_buttonServer.setDefault(false);
    setTabOrder(&m_editPort, &m_checkResponse);
    setTabOrder(&m_checkResponse, &m_buttonServer);
    setTabOrder(&m_buttonServer, &m_listPackages);
}

QWidget* CTolvaneDlg::GetDlgItem(int nID)
{
    switch (nID) {
    case IDC_EDIT_PORT: return &m_editPort;
    case IDC_CHECK_RESPONSE: return &m_checkResponse;
    case IDC_BUTTON_SERVER: return &m_buttonServer;
    case IDC_LIST_PACKAGES: return &m_listPackages;
    case IDC_STATIC_INTERVAL: return &m_staticInterval;
    case IDC_STATIC_STATUS: return &m_staticStatus;
    default: return nullptr;
    }
}

// ---- Start-up and window behaviour ----

void CTolvaneDlg::showEvent(QShowEvent* pEvent)
{
    QDialog::showEvent(pEvent);
    FitTexts();
    if (m_bInitialized)
        return;
    ShowCheckBoxOnDarkTheme();
    m_bInitialized = true;
    if (OnInitDialog()) {
        ApplyPresets();
        m_editPort.setFocus(Qt::TabFocusReason);
        m_editPort.selectAll();
    }
    if (m_presets.bStart)
        OnBnClickedServer();
}

void CTolvaneDlg::ApplyPresets()
{
    if (!m_presets.strPort.empty())
        m_editPort.setText(QString::fromLocal8Bit(m_presets.strPort.c_str()));
    if (m_presets.bResponse)
        m_checkResponse.setChecked(true);
    if (!m_presets.strListen.empty())
        ShowAddressField(QString::fromLocal8Bit(m_presets.strListen.c_str()));
}

bool CTolvaneDlg::OnInitDialog()
{
    QMenu* pSysMenu = GetSystemMenu();
    pSysMenu->addSeparator();
    pSysMenu->addAction(QStringLiteral("&About Tolvane..."), this,
                        [this] { OnSysCommand(IDM_ABOUTBOX); });
    setWindowIcon(m_hIcon);

    if (SocketStartup() != 0) {
        QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(),
                        QStringLiteral("WSAstartup failed!\n"), QMessageBox::Ok, this);
        box.exec();
        return true;
    }
    m_staticStatus.setText(QStringLiteral("Status:WS2_32.dll initialized."));
    m_editPort.setText(QStringLiteral("502"));
    return true;
}

// The window manager keeps its window menu to itself, so the dialog has its own with the
// standard commands, opened by Alt+Space and by a right-click on the background.
void CTolvaneDlg::BuildSystemMenu()
{
    const struct {
        const char* pszText;
        unsigned nID;
    } items[] = {{"&Restore", SC_RESTORE}, {"&Move", SC_MOVE}, {"Mi&nimize", SC_MINIMIZE}};
    for (const auto& item : items) {
        QAction* pAction = m_menuSystem.addAction(QString::fromLatin1(item.pszText));
        pAction->setData(item.nID);
        connect(pAction, &QAction::triggered, this, [this, nID = item.nID] { OnSysCommand(nID); });
    }
    m_menuSystem.addSeparator();
    QAction* pClose = m_menuSystem.addAction(QStringLiteral("&Close\tAlt+F4"));
    pClose->setData(SC_CLOSE);
    connect(pClose, &QAction::triggered, this, [this] { OnSysCommand(SC_CLOSE); });
    // The About entry follows when the dialog is first shown.
    m_menuSystem.addSeparator();
    m_menuSystem.addAction(&m_actionRecord);
    m_menuSystem.addAction(&m_actionHistory);
    connect(&m_menuSystem, &QMenu::aboutToShow, this, &CTolvaneDlg::UpdateSystemMenu);

    auto* pShortcut = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), this);
    connect(pShortcut, &QShortcut::activated, this,
            [this] { m_menuSystem.popup(mapToGlobal(QPoint(0, 0))); });
}

void CTolvaneDlg::UpdateSystemMenu()
{
    const bool bMinimized = isMinimized();
    for (QAction* pAction : m_menuSystem.actions()) {
        const unsigned nID = pAction->data().toUInt();
        if (nID == SC_RESTORE)
            pAction->setEnabled(bMinimized);
        else if (nID == SC_MOVE || nID == SC_MINIMIZE)
            pAction->setEnabled(!bMinimized);
    }
}

void CTolvaneDlg::OnSysCommand(unsigned nID, long long /*lParam*/)
{
    switch (nID & 0xFFF0) {
    case IDM_ABOUTBOX: {
        CAboutDlg dlgAbout(this);
        dlgAbout.exec();
        break;
    }
    case SC_RESTORE: showNormal(); break;
    case SC_MOVE:
        if (windowHandle() != nullptr)
            windowHandle()->startSystemMove();
        break;
    case SC_MINIMIZE: showMinimized(); break;
    case SC_CLOSE: close(); break;
    default: break;
    }
}

void CTolvaneDlg::contextMenuEvent(QContextMenuEvent* pEvent)
{
    QWidget* pChild = childAt(pEvent->pos());
    if (pChild == nullptr || pChild == &m_groupSetting || qobject_cast<QLabel*>(pChild) != nullptr)
        m_menuSystem.popup(pEvent->globalPos());
}

void CTolvaneDlg::resizeEvent(QResizeEvent* pEvent)
{
    QDialog::resizeEvent(pEvent);
    const QSize sizeExtra = size() - m_sizeInitial;
    m_listPackages.setGeometry(
        m_rectTableInitial.adjusted(0, 0, sizeExtra.width(), sizeExtra.height()));
    m_staticStatus.setGeometry(m_rectStatusInitial.adjusted(0, 0, sizeExtra.width(), 0));
    m_staticNow.setGeometry(m_rectNowInitial.translated(0, sizeExtra.height()).adjusted(0, 0, sizeExtra.width(), 0));
}

void CTolvaneDlg::changeEvent(QEvent* pEvent)
{
    QDialog::changeEvent(pEvent);
    if (pEvent->type() == QEvent::StyleChange || pEvent->type() == QEvent::FontChange)
        FitTexts();
    else if (pEvent->type() == QEvent::PaletteChange)
        ShowCheckBoxOnDarkTheme();
}

// The check box and the button keep their places, which fit their texts in the dialog's own
// font; a style sheet's font, padding or border may need more. They then take the free room
// of their row in the group box, keeping their gaps; what the row cannot hold is cut from the
// check box's text.
void CTolvaneDlg::FitTexts()
{
    if (qApp->styleSheet().isEmpty() && styleSheet().isEmpty() &&
        m_checkResponse.styleSheet().isEmpty() && m_buttonServer.styleSheet().isEmpty()) {
        m_checkResponse.setGeometry(m_rectCheckInitial);
        m_buttonServer.setGeometry(m_rectButtonInitial);
        return;
    }
    QRect rectCheck = GrownToHint(m_rectCheckInitial, m_checkResponse.sizeHint());
    QRect rectButton = GrownToHint(m_rectButtonInitial, m_buttonServer.sizeHint());
    const int nGap = m_rectButtonInitial.left() - m_rectCheckInitial.right();
    const int nLeftmost = m_editPort.geometry().right() + nGap;
    const int nRightmost =
        std::max(m_groupSetting.geometry().right() - nGap, m_rectButtonInitial.right());
    rectButton.moveLeft(std::max(rectButton.left(), rectCheck.right() + nGap));
    if (rectButton.right() > nRightmost)
        rectButton.moveRight(nRightmost);
    if (rectCheck.right() + nGap > rectButton.left())
        rectCheck.moveRight(rectButton.left() - nGap);
    if (rectCheck.left() < nLeftmost)
        rectCheck.setLeft(nLeftmost);
    m_checkResponse.setGeometry(rectCheck);
    m_buttonServer.setGeometry(rectButton);
}

// A dark theme's base colour is as dark as the window, and the unticked box's outline is
// darker still: the box gets a base that stands out from the window.
void CTolvaneDlg::ShowCheckBoxOnDarkTheme()
{
    const QPalette palWindow = palette();
    const QColor colorWindow = palWindow.color(QPalette::Window);
    if (colorWindow.lightness() >= 128)
        return;
    QPalette pal = m_checkResponse.palette();
    const QColor colorBase = palWindow.color(QPalette::Base);
    if (std::abs(colorBase.lightness() - colorWindow.lightness()) >= 48)
        return;
    pal.setColor(QPalette::Base, colorWindow.lighter(220));
    m_checkResponse.setPalette(pal);
}

void CTolvaneDlg::keyPressEvent(QKeyEvent* pEvent)
{
    const bool bPlain = pEvent->modifiers() == Qt::NoModifier ||
                        pEvent->modifiers() == Qt::KeypadModifier;
    if (bPlain && (pEvent->key() == Qt::Key_Return || pEvent->key() == Qt::Key_Enter)) {
        if (focusWidget() == &m_buttonServer)
            m_buttonServer.click();
        else
            accept();
        return;
    }
    QDialog::keyPressEvent(pEvent);
}

void CTolvaneDlg::paintEvent(QPaintEvent* pEvent)
{
    if (isMinimized())
        OnPaint();
    else
        QDialog::paintEvent(pEvent);
}

void CTolvaneDlg::OnPaint()
{
    QPainter dc(this);
    dc.fillRect(rect(), palette().window());
    const int nIcon = style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, this);
    const QSize sizeIcon(nIcon, nIcon);
    m_hIcon.paint(&dc, QRect(IconOrigin(size(), sizeIcon), sizeIcon));
}

// ---- Server controller ----

void CTolvaneDlg::OnBnClickedServer()
{
    const int nPort = ReadPortNumber(m_editPort.text().toStdWString());
    if (m_bRunning != 0) {
        // A stalled reader of the recording must not hold the worker's last sink calls.
        m_pRecorder->StopSoon();
        m_worker.RequestStop();
        m_staticStatus.setText(QStringLiteral("Status: Server is exiting."));
        return;
    }
    // A bad address changes nothing: the message box says why, and the window stays idle.
    SocketAddress address;
    if (!ReadListenAddress(address))
        return;
    address.SetPort(PortFromNumber(nPort));
    m_bRunning = 1;
    m_buttonServer.setText(QStringLiteral("Server Shutdown"));
    FitTexts();
    m_editPort.setEnabled(false);
    m_editAddress.setEnabled(false);
    m_staticStatus.setText(QStringLiteral("Status: Server Started up."));

    m_strStartFailure.clear();
    const ListenResult result = OpenListenSocket(address, stdout);
    if (result.pszFailedStep != nullptr) {
        NoteStartFailure(result.pszFailedStep, result.nError, PortFromNumber(nPort));
        ReturnToIdle(QStringLiteral("Status: %1 failed: %2")
                         .arg(QLatin1String(result.pszFailedStep), ReasonText(result.nError)));
        return;
    }
    m_sockListen = result.sock;
    m_nListenPort = LocalPort(m_sockListen);
    m_strListening = QString::fromStdString(ListeningText(address, result));
    m_nClients = 0;
    if (!StartWorker()) {
        CloseSocket(m_sockListen);
        m_sockListen = INVALID_SOCKET;
        return;
    }
    UpdateStatusToolTip();
}

// A line for the listening server while it runs, and one for the recording.
void CTolvaneDlg::UpdateStatusToolTip()
{
    QStringList lines;
    if (m_bRunning != 0) {
        const QString strClients = m_nClients == 1
                                       ? QStringLiteral("1 client connected")
                                       : QStringLiteral("%1 clients connected").arg(m_nClients);
        lines << QStringLiteral("Listening on %1 \u00B7 %2").arg(m_strListening, strClients);
    }
    if (m_bRecording)
        lines << QStringLiteral("Recording to %1")
                     .arg(QFile::decodeName(m_pRecorder->Path().c_str()));
    else if (!m_strRecordingEnd.isEmpty())
        lines << m_strRecordingEnd;
    if (!m_strStartFailure.isEmpty())
        lines << m_strStartFailure;
    m_staticStatus.setToolTip(lines.join(u'\n'));
    UpdateNowLine();
}

// "Listening on port 5020 - 3 clients - rules: answers.json - recording to x.pcap".
void CTolvaneDlg::UpdateNowLine()
{
    if (!m_pTools)
        return;
    QStringList parts;
    if (m_bRunning != 0) {
        parts << QStringLiteral("Listening on port %1").arg(m_nListenPort)
              << (m_nClients == 1 ? QStringLiteral("1 client") : QStringLiteral("%1 clients").arg(m_nClients));
    }
    if (!m_pTools->RulesPath().isEmpty())
        parts << QStringLiteral("rules: %1").arg(QFileInfo(m_pTools->RulesPath()).fileName());
    if (m_bRecording)
        parts << QStringLiteral("recording to %1")
                     .arg(QFileInfo(QFile::decodeName(m_pRecorder->Path().c_str())).fileName());
    QString strText = parts.join(QStringLiteral(" - "));
    if (!strText.isEmpty())
        strText[0] = strText[0].toUpper();
    m_staticNow.setText(strText);
}

void CTolvaneDlg::NoteStartFailure(const char* pszStep, int nError, std::uint16_t nPort)
{
    m_strStartFailure = QStringLiteral("Port %1: %2 failed: %3.")
                            .arg(nPort)
                            .arg(QLatin1String(pszStep), ReasonText(nError));
    if (nError == EACCES && nPort < 1024)
        m_strStartFailure += QStringLiteral(" Ports below 1024 need root or the CAP_NET_BIND_SERVICE "
                                            "capability; a port from 1024 up (5020) needs neither.");
    else if (nError == EADDRINUSE)
        m_strStartFailure += QStringLiteral(" Another program, or another Tolvane, listens on it.");
}

bool CTolvaneDlg::StartWorker()
{
    ServerThreadArgs parts;
    parts.pOps = m_pOps.get();
    parts.pCapture = m_pRecorder.get();
    parts.nWorkers = m_nWorkers > 0 ? m_nWorkers : DefaultWorkerCount();
    m_pTools->FillArgs(parts);
    m_runAllow = m_allow;
    parts.pAllow = m_runAllow.Empty() ? nullptr : &m_runAllow;
    const WorkerStartResult result = m_worker.Start(m_sockListen, parts);
    if (result.pszFailedStep == nullptr)
        return true;
    ReturnToIdle(QStringLiteral("Status: %1 failed: %2")
                     .arg(QLatin1String(result.pszFailedStep), ReasonText(result.nError)));
    return false;
}

void CTolvaneDlg::OnServerStopped()
{
    // The notification is the worker's last act, so this join returns at once.
    m_worker.Join();
    ReturnToIdle(QStringLiteral("Status: Server Shut down."));
    m_listPackages.DeleteAllItems();
}

void CTolvaneDlg::ReturnToIdle(const QString& strStatus)
{
    m_buttonServer.setText(QStringLiteral("Server Start up"));
    FitTexts();
    m_editPort.setEnabled(true);
    m_editAddress.setEnabled(true);
    m_staticStatus.setText(strStatus);
    m_bRunning = 0;
    UpdateStatusToolTip();
}

// ---- Recording ----

// The entry goes into the table's menu as a group of its own after "Save Rows As..."; the
// system menu has it from BuildSystemMenu.
void CTolvaneDlg::SetUpRecording()
{
    connect(&m_actionRecord, &QAction::triggered, this, &CTolvaneDlg::OnRecordCommand);
    QMenu& menuTable = m_listPackages.ContextMenu();
    menuTable.addSeparator();
    menuTable.addAction(&m_actionRecord);
    m_pTools->AddToMenus(m_menuSystem, menuTable, nullptr);
    m_notifierRecordFailed.setSocket(m_pRecorder->FailedFd());
    m_notifierRecordFailed.setEnabled(false);
    connect(&m_notifierRecordFailed, &QSocketNotifier::activated, this,
            &CTolvaneDlg::StopRecording);
    UpdateRecordAction();
}

void CTolvaneDlg::OnRecordCommand()
{
    if (m_bRecording)
        StopRecording();
    else
        RecordToFile();
}

// The menu entry, and the title, which names the file while a recording runs.
void CTolvaneDlg::UpdateRecordAction()
{
    m_actionRecord.setText(m_bRecording ? QStringLiteral("Stop Rec&ording")
                                        : QStringLiteral("Rec&ord to File..."));
    QString strTitle = QStringLiteral("Tolvane");
    if (m_bRecording)
        strTitle += QStringLiteral(" - recording to %1")
                        .arg(QFileInfo(QFile::decodeName(m_pRecorder->Path().c_str())).fileName());
    setWindowTitle(strTitle);
}

void CTolvaneDlg::RecordToFile()
{
    const QString strPath = AskSaveFileName(this, QStringLiteral("Record to File"),
                                            QStringLiteral("Capture files (*.pcap)"),
                                            QStringLiteral("pcap"));
    if (!strPath.isEmpty())
        RecordToFile(strPath);
}

void CTolvaneDlg::RecordToFile(const QString& strPath)
{
    const QString strError = StartRecording(strPath);
    if (!strError.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Record to File"),
                             QStringLiteral("%1 could not be opened: %2").arg(strPath, strError));
    }
}

// A recording already running ends first, as the recorder's Start ends it.
QString CTolvaneDlg::StartRecording(const QString& strPath)
{
    StopRecording();
    if (!m_pRecorder->Start(QFile::encodeName(strPath).toStdString()))
        return QString::fromLocal8Bit(m_pRecorder->LastError().c_str());
    m_bRecording = true;
    m_strRecordingEnd.clear();
    m_notifierRecordFailed.setEnabled(true);
    UpdateRecordAction();
    UpdateStatusToolTip();
    return {};
}

// Also where a failed write ends up: the recorder has stopped already and tells why.
void CTolvaneDlg::StopRecording()
{
    if (!m_bRecording)
        return;
    m_notifierRecordFailed.setEnabled(false);
    if (!m_pRecorder->Stop()) {
        m_strRecordingEnd = QStringLiteral("Recording stopped: %1")
                                .arg(QString::fromLocal8Bit(m_pRecorder->LastError().c_str()));
    }
    m_bRecording = false;
    UpdateRecordAction();
    UpdateStatusToolTip();
}

// ---- History ----

// After the recording's entry, before the separator, so the table's menu offers it also
// where no row is.
void CTolvaneDlg::SetUpHistory()
{
    m_actionHistory.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    m_actionHistory.setShortcutContext(Qt::WindowShortcut);
    addAction(&m_actionHistory);
    connect(&m_actionHistory, &QAction::triggered, this, &CTolvaneDlg::ShowHistory);
    QMenu& menuTable = m_listPackages.ContextMenu();
    const QList<QAction*> actions = menuTable.actions();
    const auto it = std::find(actions.begin(), actions.end(), &m_actionRecord);
    QAction* pBefore = it != actions.end() && it + 1 != actions.end() ? *(it + 1) : nullptr;
    menuTable.insertAction(pBefore, &m_actionHistory);
}

void CTolvaneDlg::SetUpWindowActions()
{
    m_actionMainWindow.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    m_actionMainWindow.setShortcutContext(Qt::WindowShortcut);
    connect(&m_actionMainWindow, &QAction::triggered, this, [this] {
        show();
        raise();
        activateWindow();
    });
    m_windowActions = {&m_actionHistory, &m_pTools->ClientsAction(), &m_actionMainWindow};
}

void CTolvaneDlg::AdoptWindow(QWidget& window, const QString& strName)
{
    window.addActions(m_windowActions);
    (new CWindowPlacement(window, *this, strName))->Place();
}

QString CTolvaneDlg::StartSession(const QString& strPath, std::int64_t nStartUs)
{
    m_nSessionStartUs = nStartUs;
    if (!m_pSession->Start(QFile::encodeName(strPath).toStdString()))
        return QString::fromLocal8Bit(m_pSession->LastError().c_str());
    m_pTools->Events().Add(m_pSession.get());
    // In effect for every package of the session.
    if (m_layouts.Layouts() != nullptr)
        KeepLayoutsInSession(0);
    return {};
}

// ---- Layouts ----

// Beside Responses... in both menus.
void CTolvaneDlg::SetUpLayouts()
{
    connect(&m_actionLayouts, &QAction::triggered, this, [this] { ShowLayouts(); });
    m_menuSystem.addAction(&m_actionLayouts);
    m_listPackages.ContextMenu().addAction(&m_actionLayouts);
    m_layouts.OnChanged([this](const std::shared_ptr<const PackageLayouts>& pLayouts) {
        m_listPackages.SetLayouts(pLayouts);
        if (m_pSession->IsOpen())
            KeepLayoutsInSession(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
    });
}

// The History shows the packages from `nFromUs` on by these layouts, now and later.
void CTolvaneDlg::KeepLayoutsInSession(std::int64_t nFromUs)
{
    m_pSession->LayoutsInEffect(m_layouts.Layouts() != nullptr ? m_layouts.Layouts()->Text() : std::string(),
                                nFromUs);
}

CLayoutsDlg& CTolvaneDlg::ShowLayouts()
{
    if (!m_pLayoutsDlg) {
        m_pLayoutsDlg = std::make_unique<CLayoutsDlg>(m_layouts, this);
        AdoptWindow(*m_pLayoutsDlg, QStringLiteral("Layouts"));
    }
    m_pLayoutsDlg->ShowLayouts();
    m_pLayoutsDlg->show();
    m_pLayoutsDlg->raise();
    m_pLayoutsDlg->activateWindow();
    return *m_pLayoutsDlg;
}

void CTolvaneDlg::ShowHistory()
{
    if (m_pHistory == nullptr) {
        m_pHistory = new CHistoryDlg(this);
        m_pHistory->setAttribute(Qt::WA_DeleteOnClose);
        AdoptWindow(*m_pHistory, QStringLiteral("History"));
        if (m_pSession->IsOpen()) {
            m_pHistory->SetLiveSession(QFile::decodeName(m_pSession->Path().c_str()), m_nSessionStartUs);
            m_pHistory->SetTroubleSource([this] {
                return CHistoryDlg::TroubleLine(QString::fromLocal8Bit(m_pSession->Trouble().c_str()),
                                                m_pSession->FileDeleted());
            });
        }
        m_pHistory->ContextMenu().addAction(&m_actionGraph);
        m_pHistory->ViewMenu().addAction(&m_actionGraph);
        ConnectGraphAndHistory();
    }
    m_pHistory->show();
    m_pHistory->raise();
    m_pHistory->activateWindow();
}

// Back to the live session if an earlier one is shown: a client of this run is not in it.
void CTolvaneDlg::ShowHistoryOfConnection(std::uint64_t nConnection)
{
    ShowHistory();
    if (m_pHistory->IsEarlierSession())
        m_pHistory->BackToLive();
    m_pHistory->SetFilterText(QStringLiteral("connection=%1").arg(nConnection));
    m_pHistory->ApplyFilter();
}

CHistoryDlg* CTolvaneDlg::HistoryWindow()
{
    return m_pHistory;
}

// ---- Graph ----

void CTolvaneDlg::SetUpGraph()
{
    m_actionGraph.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_G));
    m_actionGraph.setShortcutContext(Qt::WindowShortcut);
    addAction(&m_actionGraph);
    connect(&m_actionGraph, &QAction::triggered, this, &CTolvaneDlg::ShowGraph);
    for (QMenu* pMenu : {&m_menuSystem, &m_listPackages.ContextMenu()}) {
        const QList<QAction*> actions = pMenu->actions();
        const auto it = std::find(actions.begin(), actions.end(), &m_actionHistory);
        pMenu->insertAction(it != actions.end() && it + 1 != actions.end() ? *(it + 1) : nullptr, &m_actionGraph);
    }
    m_pTools->AddClientsMenuAction(&m_actionGraph);
    m_windowActions.append(&m_actionGraph);
}

void CTolvaneDlg::ShowGraph()
{
    if (m_pGraph == nullptr) {
        m_pGraph = new CGraphDlg(this);
        m_pGraph->setAttribute(Qt::WA_DeleteOnClose);
        AdoptWindow(*m_pGraph, QStringLiteral("Graph"));
        m_pGraph->SetServerRunning([this] { return m_bRunning != 0; });
        if (m_pSession->IsOpen())
            m_pGraph->OpenSession(QFile::decodeName(m_pSession->Path().c_str()));
        connect(m_pGraph, &CGraphDlg::MomentClicked, this, [this](std::int64_t nUs) {
            ShowHistory();
            if (m_pHistory->IsEarlierSession())
                m_pHistory->BackToLive();
            m_pHistory->GoToMoment(nUs);
        });
        ConnectGraphAndHistory();
    }
    m_pGraph->show();
    m_pGraph->raise();
    m_pGraph->activateWindow();
}

CGraphDlg* CTolvaneDlg::GraphWindow()
{
    return m_pGraph;
}

void CTolvaneDlg::ConnectGraphAndHistory()
{
    if (m_pGraph != nullptr && m_pHistory != nullptr)
        m_pGraph->FollowFilterOf(&m_pHistory->FilterEdit());
}

// ---- Closing ----

void CTolvaneDlg::done(int nResult)
{
    AbandonWorker();
    // The file is to end with the closes of the clients the worker drops, so the recording
    // stops after the worker.
    if (m_bRecording) {
        m_worker.Join();
        StopRecording();
    }
    QDialog::done(nResult);
}

// The window goes at once: the worker drops its clients, closes its sockets and ends without
// touching a widget again; it is joined before the dialog object goes.
void CTolvaneDlg::AbandonWorker()
{
    if (!m_worker.IsStarted())
        return;
    m_worker.Abandon();
    m_pOps->Detach();
}

// ---- Who may connect ----

void CTolvaneDlg::SetUpListen()
{
    connect(&m_actionListen, &QAction::triggered, this, &CTolvaneDlg::ShowListenDialog);
    QMenu& menuTable = m_listPackages.ContextMenu();
    menuTable.addSeparator();
    menuTable.addAction(&m_actionListen);
}

void CTolvaneDlg::ShowListenDialog()
{
    const QString strAddress = m_editAddress.isVisible() ? m_editAddress.text() : QString();
    CListenDlg dlg(strAddress, QString::fromStdString(m_allow.Text()), this);
    if (dlg.exec() != QDialog::Accepted)
        return;
    ShowAddressField(dlg.AddressText());
    m_allow = dlg.Allow();
}

// The field and its label go in front of Port, which moves right with the check box and the
// button; the group box and the window widen by as much, so nothing is cut.
void CTolvaneDlg::ShowAddressField(const QString& strAddress)
{
    m_editAddress.setText(strAddress);
    if (!m_editAddress.isHidden())
        return;
    const QSize sizeBase = DialogBaseUnits(font());
    PlaceInDialogUnits(&m_staticAddress, sizeBase, 17, 22, 30, 8);
    PlaceInDialogUnits(&m_editAddress, sizeBase, 48, 20, 96, 14);
    const int nGap = MapDialogRect(QRect(0, 0, 6, 0), sizeBase).width();
    const int nShift = m_editAddress.geometry().right() + 1 + nGap - m_staticPort.x();
    for (QWidget* pWidget : {static_cast<QWidget*>(&m_staticPort), static_cast<QWidget*>(&m_editPort)})
        pWidget->move(pWidget->pos() + QPoint(nShift, 0));
    m_rectCheckInitial.translate(nShift, 0);
    m_rectButtonInitial.translate(nShift, 0);
    m_groupSetting.resize(m_groupSetting.width() + nShift, m_groupSetting.height());
    setMinimumWidth(m_sizeInitial.width() + nShift);
    if (width() < minimumWidth())
        resize(minimumWidth(), height());
    setTabOrder(&m_editAddress, &m_editPort);
    m_editAddress.setEnabled(m_bRunning == 0);
    m_staticAddress.show();
    m_editAddress.show();
    FitTexts();
}

// The Address field's text, when it is shown, as the address to listen on; false, with the
// reason in a message box, for a text that does not read or an address of no interface.
bool CTolvaneDlg::ReadListenAddress(SocketAddress& address)
{
    address = SocketAddress();
    const QString strText = m_editAddress.text().trimmed();
    if (m_editAddress.isHidden() || strText.isEmpty())
        return true;
    ListenAddress listen;
    std::string error;
    const std::string text = strText.toStdString();
    bool bGood = ParseListenAddress(text, listen, error);
    if (bGood && listen.bPortGiven) {
        error = "--listen '" + text + "': the port goes into the Port field";
        bGood = false;
    }
    if (!bGood || !CheckListenAddress(text, listen, error)) {
        QMessageBox::warning(this, QStringLiteral("Listen on"), QString::fromStdString(error));
        return false;
    }
    address = listen.address;
    return true;
}
