// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>

#include <cstdint>
#include <memory>

#include "platform/AllowList.h"
#include "platform/Socket.h"
#include "platform/SocketAddress.h"
#include "server/WorkerRun.h"
#include "ui/LayoutsInEffect.h"
#include "ui/PackageTable.h"
#include "ui/WindowPresets.h"

class CaptureRecorder;
class CConnectionTools;
class CGraphDlg;
class CHistoryDlg;
class CLayoutsDlg;
class PackageLayouts;
class SessionStore;
class QtWindowOps;

// Command of the About entry of the system menu; its low four bits are clear because system
// commands carry flags there.
inline constexpr unsigned IDM_ABOUTBOX = 0x0010;
inline constexpr unsigned SC_MOVE = 0xF010;
inline constexpr unsigned SC_MINIMIZE = 0xF020;
inline constexpr unsigned SC_CLOSE = 0xF060;
inline constexpr unsigned SC_RESTORE = 0xF120;

// Top-left corner that centres an icon of `sizeIcon` in a client area of `sizeClient`;
// negative when the area is the smaller, rounded toward zero.
QPoint IconOrigin(QSize sizeClient, QSize sizeIcon);

// The main window: the settings row, the interval and status labels and the package table,
// the start/stop control of the server, and the recording of the traffic to a capture file.
class CTolvaneDlg : public QDialog {
    Q_OBJECT

public:
    explicit CTolvaneDlg(QWidget* pParent = nullptr);
    ~CTolvaneDlg() override;

    // The control with identifier `nID` (IDC_...), or null.
    QWidget* GetDlgItem(int nID);
    QLabel& NowLabel() { return m_staticNow; }
    QMenu* GetSystemMenu() { return &m_menuSystem; }
    void OnSysCommand(unsigned nID, long long lParam = 0);
    const QIcon& OnQueryDragIcon() const { return m_hIcon; }

    // Applied when the window is first shown, after its own start-up state.
    void SetPresets(const WindowPresets& presets) { m_presets = presets; }

    void OnBnClickedServer();
    void OnServerStopped();
    // Receive workers of the next server runs; 0: one per core available, at most 4.
    void SetWorkerCount(int nWorkers) { m_nWorkers = nWorkers; }

    // Recording, from the table's context menu and the system menu: one entry that reads
    // "Record to File..." or "Stop Recording". The recording goes on across server runs.
    QAction* GetRecordAction() { return &m_actionRecord; }
    // Asks for a file, then records to it.
    void RecordToFile();
    // Records to `strPath`; a file that cannot be opened is shown in a message box.
    void RecordToFile(const QString& strPath);
    // Returns an empty text or the reason `strPath` could not be opened.
    QString StartRecording(const QString& strPath);
    void StopRecording();
    bool IsRecording() const { return m_bRecording; }

    // The session file every server run is kept in, from the program's start at
    // `nStartUs`. Returns an empty text or the reason it could not be created.
    QString StartSession(const QString& strPath, std::int64_t nStartUs);
    SessionStore* Session() { return m_pSession.get(); }
    // "History..." in the table's menu and the system menu, and Ctrl+H: the History window
    // of the session (one, brought to the front when open).
    QAction* GetHistoryAction() { return &m_actionHistory; }
    void ShowHistory();
    // History filtered on one connection of the session.
    void ShowHistoryOfConnection(std::uint64_t nConnection);
    CHistoryDlg* HistoryWindow();
    // "Graph..." after History in the same menus, in the History and Clients windows, and
    // Ctrl+G: the Graph window of the session (one, brought to the front when open).
    QAction* GetGraphAction() { return &m_actionGraph; }
    void ShowGraph();
    CGraphDlg* GraphWindow();
    // Ctrl+M: back to this window, from any other.
    QAction* GetMainWindowAction() { return &m_actionMainWindow; }
    // Actions whose shortcuts work in every Tolvane window (History, Clients, this one's);
    // one added here reaches the windows adopted after.
    QList<QAction*>& WindowActions() { return m_windowActions; }
    // Gives a new window of its own the shared shortcuts and its place beside this one.
    void AdoptWindow(QWidget& window, const QString& strName);
    // The Clients window, the response rules and their menu entries.
    CConnectionTools& Tools() { return *m_pTools; }

    // The layouts that Details, Save Rows As... and the session's History show values by,
    // from `strPath`; none: no values. "Layouts..." in the table's menu and the system menu.
    void SetLayouts(std::shared_ptr<const PackageLayouts> pLayouts, const QString& strPath)
    {
        m_layouts.Set(std::move(pLayouts), strPath);
    }
    const std::shared_ptr<const PackageLayouts>& Layouts() const { return m_layouts.Layouts(); }
    QAction* GetLayoutsAction() { return &m_actionLayouts; }
    CLayoutsDlg& ShowLayouts();
    // Who may connect, from the next start on: the peers served (empty: everyone), and
    // "Listen on..." in the table's menu, which sets them and the address.
    void SetAllowList(const AllowList& allow) { m_allow = allow; }
    const AllowList& Allow() const { return m_allow; }
    QAction* GetListenAction() { return &m_actionListen; }
    void ShowListenDialog();
    // Shows the Address field beside Port, holding `strAddress`; the row widens for it.
    void ShowAddressField(const QString& strAddress);
    QLineEdit& AddressField() { return m_editAddress; }

    void done(int nResult) override;

protected:
    bool OnInitDialog();
    void showEvent(QShowEvent* pEvent) override;
    void paintEvent(QPaintEvent* pEvent) override;
    void keyPressEvent(QKeyEvent* pEvent) override;
    void contextMenuEvent(QContextMenuEvent* pEvent) override;
    void resizeEvent(QResizeEvent* pEvent) override;
    void changeEvent(QEvent* pEvent) override;

private:
    void CreateControls();
    void ApplyPresets();
    void FitTexts();
    void ShowCheckBoxOnDarkTheme();
    void BuildSystemMenu();
    void UpdateSystemMenu();
    void OnPaint();
    bool StartWorker();
    void ReturnToIdle(const QString& strStatus);
    void UpdateStatusToolTip();
    void UpdateNowLine();
    void NoteStartFailure(const char* pszStep, int nError, std::uint16_t nPort);
    void SetUpRecording();
    void OnRecordCommand();
    void UpdateRecordAction();
    void SetUpHistory();
    void SetUpGraph();
    void ConnectGraphAndHistory();
    void SetUpLayouts();
    void KeepLayoutsInSession(std::int64_t nFromUs);
    void SetUpWindowActions();
    void SetUpListen();
    bool ReadListenAddress(SocketAddress& address);
    void AbandonWorker();

    QIcon m_hIcon;
    int m_nWorkers = 0;
    QGroupBox m_groupSetting;
    QLineEdit m_editPort;
    QLabel m_staticPort;
    // Beside Port only once an address is given; hidden, the server listens on every IPv4
    // address.
    QLineEdit m_editAddress;
    QLabel m_staticAddress;
    QCheckBox m_checkResponse;
    QPushButton m_buttonServer;
    QLabel m_staticInterval;
    CPackageTable m_listPackages;
    QLabel m_staticStatus;
    // Under the table: what is true now (port, clients, rules, recording), where the status
    // label keeps the last event.
    QLabel m_staticNow;
    QRect m_rectNowInitial;
    // Why the last start failed, for the status label's tooltip, until the next start.
    QString m_strStartFailure;
    QMenu m_menuSystem;
    // Where the window's first size put them; extra room goes to the table, and the status
    // label widens with it.
    QSize m_sizeInitial;
    QRect m_rectTableInitial;
    QRect m_rectStatusInitial;
    // The check box's and the button's places; a style sheet that needs more room for their
    // texts widens or heightens them from there.
    QRect m_rectCheckInitial;
    QRect m_rectButtonInitial;

    SOCKET m_sockListen = INVALID_SOCKET;
    // Joined once its stopped notification has come, and before the dialog goes away.
    WorkerRun m_worker;
    int m_bRunning = 0;
    std::unique_ptr<QtWindowOps> m_pOps;
    bool m_bInitialized = false;
    WindowPresets m_presets;
    // While running: the port really listened on, and how many clients the worker has.
    std::uint16_t m_nListenPort = 0;
    QString m_strListening;  // "0.0.0.0:35257", "[::]:5020 (IPv6 and IPv4)"
    int m_nClients = 0;
    AllowList m_allow;     // for the next start
    AllowList m_runAllow;  // the running server's, unchanged while it runs
    QAction m_actionListen;

    // Handed to every worker run; it outlives them all.
    std::unique_ptr<CaptureRecorder> m_pRecorder;
    // Readable once a failed write has ended the recording by itself.
    QSocketNotifier m_notifierRecordFailed{QSocketNotifier::Read};
    QAction m_actionRecord;
    // The state the menus and the tooltip show; the recorder's own turns false on its writer
    // thread before the GUI thread hears of a failed write.
    bool m_bRecording = false;
    // Why the last recording stopped by itself, until the next one starts.
    QString m_strRecordingEnd;

    // Handed to every worker run while open; stopped after the last worker is joined.
    std::unique_ptr<SessionStore> m_pSession;
    std::int64_t m_nSessionStartUs = 0;
    QAction m_actionHistory;
    QAction m_actionGraph;
    QAction m_actionMainWindow;
    QList<QAction*> m_windowActions;
    QPointer<CHistoryDlg> m_pHistory;
    QPointer<CGraphDlg> m_pGraph;
    std::unique_ptr<CConnectionTools> m_pTools;
    CLayoutsInEffect m_layouts;
    QAction m_actionLayouts;
    std::unique_ptr<CLayoutsDlg> m_pLayoutsDlg;
};
