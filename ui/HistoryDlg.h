// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <optional>

#include "ui/ConnectionTintDelegate.h"
#include "ui/HistoryModel.h"

// A modeless window with every kept package of a session file. It follows new packages while
// its table is scrolled to the bottom and stays still once the user scrolls up or selects a
// row ("Paused: N new"). The filter field narrows the rows; the table's menu acts on the
// package that was right-clicked, also when rows have moved on since.
class CHistoryDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 250;

    explicit CHistoryDlg(QWidget* pParent);
    ~CHistoryDlg() override;

    // Shows `strPath`, a session that began at `nStartUs` (0: as the file says). Returns an
    // empty text or the reason it could not be opened.
    QString OpenSession(const QString& strPath, std::int64_t nStartUs = 0);
    // The session the main window writes now: shown at once, and what "Back to Live" returns
    // to. Any other session opened is an earlier one, read only, and says so.
    void SetLiveSession(const QString& strPath, std::int64_t nStartUs);
    bool IsEarlierSession() const;
    void BackToLive();
    QFrame& EarlierBar() { return m_barEarlier; }
    // Where Open Session... starts and Recent Sessions looks: the sessions folder unless set.
    void SetSessionFolder(const QString& strFolder) { m_strSessionFolder = strFolder; }
    const QString& SessionFolderPath() const { return m_strSessionFolder; }
    // The newest sessions of the folder, refilled each time it opens.
    QMenu& RecentMenu() { return m_menuRecent; }
    void FillRecentMenu();
    // Reads the filter field; a wrong term is underlined, with its reason in the tooltip, and
    // nothing else changes. Returns false for a wrong term.
    bool ApplyFilter();
    void SetFilterText(const QString& strText);
    // Where the shown session's writer says what is wrong with its file now, as the line
    // shown below the table ("" while nothing is); asked at every refresh until another file
    // is opened.
    void SetTroubleSource(std::function<QString()> source);
    // That line for a file that cannot be written for `strReason`, or that was deleted.
    static QString TroubleLine(const QString& strReason, bool bDeleted);
    // Takes in what came since and follows it when following.
    void Refresh();
    void JumpToNewest();
    // Selects the first package (that the filter lets through) which arrived at `nUs` or
    // later, and stays there.
    void GoToMoment(std::int64_t nUs);

    bool IsFollowing() const { return m_bFollow; }
    int NewWhilePaused() const { return m_nNewWhilePaused; }
    QTableView& Table() { return m_table; }
    CHistoryModel& Model() { return m_model; }
    QLineEdit& FilterEdit() { return m_editFilter; }
    QLabel& CountLabel() { return m_staticCount; }
    QLabel& NotKeptLabel() { return m_staticNotKept; }
    QLabel& PausedLabel() { return m_staticPaused; }
    QLabel& TroubleLabel() { return m_staticTrouble; }
    QMenu& ContextMenu() { return m_menuContext; }

    // The menu's package is pinned when the menu opens; its items act on it.
    void ShowContextMenu(const QPoint& posGlobal, int nRow);
    void PinRow(int nRow);
    const std::optional<HistoryRow>& PinnedRow() const { return m_pinned; }
    void CopyRow();
    void CopyDataAsHex();
    void CopyDataAsText();
    void ShowDetails();
    void FilterOn(CHistoryModel::Column column);
    // Each connection's rows in a tint of their own ("Colour by Connection"; off at first).
    void SetConnectionTint(bool bOn);
    bool HasConnectionTint() const { return m_pTint->IsOn(); }
    // Every row the filter lets through, as CSV or, for a name ending ".jsonl", JSON lines,
    // each led by its seq. Returns an empty text or the reason the file could not be written;
    // the line below the table says how many rows went in.
    QString SaveRows(const QString& strPath);
    QLabel& MessageLabel() { return m_staticMessage; }
    QMenuBar& MenuBar() { return m_menuBar; }
    // Where further views of the session (a graph) join the menu bar.
    QMenu& ViewMenu() { return *m_pMenuView; }
    // Ctrl+F: to the filter field, its text selected.
    void FocusFilter();
    void SaveRowsAs();
    // The transfer of the pinned package when it is complete: the only one whose data the
    // menu saves.
    std::optional<HistoryTransfer> PinnedTransfer();
    bool PinnedTransferIsCut();
    // Writes the data bytes of the pinned package's complete transfer, in order, to
    // `strPath`, or to `strPath` + ".cut" when a package of it kept only its first 1000.
    // Returns an empty text or the reason.
    QString SaveTransferData(const QString& strPath, QString* pWrittenPath = nullptr);
    void SaveTransferDataAs();
    void OpenSessionFile();
    QAction* SaveTransferAction() { return m_pActionSaveTransfer; }

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;
    void changeEvent(QEvent* pEvent) override;

private:
    void CreateControls();
    void SetUpTable();
    void SetColumnWidths();
    void BuildContextMenu();
    void BuildMenuBar();
    void EnableRowActions();
    void UpdateTitle(std::int64_t nStartUs);
    void CreateEarlierBar();
    void UpdateEarlierBar(std::int64_t nStartUs);
    void OpenSessionOrWarn(const QString& strPath);
    void UpdateCounts();
    void OnCounted(const QString& strError);
    void UpdatePaused();
    void UpdateTrouble();
    void OnScrolled();
    void MarkFilterError(std::size_t nBegin, std::size_t nLength, const QString& strReason);
    void ClearFilterMark();
    static QString RowLine(const HistoryRow& row);

    CHistoryModel m_model;
    QString m_strOpenPath;
    QString m_strLivePath;
    std::int64_t m_nLiveStartUs = 0;
    QString m_strSessionFolder;
    QMenu m_menuRecent;
    QFrame m_barEarlier;
    QLabel m_labelEarlier;
    QPushButton m_buttonBackToLive;
    QLineEdit m_editFilter;
    QLabel m_staticCount;
    QLabel m_staticNotKept;
    QTableView m_table;
    QLabel m_staticPaused;
    QLabel m_staticTrouble;
    QPushButton m_buttonJump;
    QMenu m_menuContext;
    QMenuBar m_menuBar;
    QMenu* m_pMenuView = nullptr;
    QLabel m_staticMessage;
    QAction* m_pActionOpen = nullptr;
    QAction* m_pActionSave = nullptr;
    QAction* m_pActionBackToLive = nullptr;
    QAction* m_pActionsNeedRow[8] = {};
    QAction* m_pActionSaveTransfer = nullptr;
    QAction* m_pActionTint = nullptr;
    CConnectionTintDelegate* m_pTint = nullptr;
    QTimer m_timerRefresh;
    bool m_bFollow = true;
    bool m_bScrollingToBottom = false;
    int m_nNewWhilePaused = 0;
    std::optional<HistoryRow> m_pinned;
    std::function<QString()> m_troubleSource;
};
