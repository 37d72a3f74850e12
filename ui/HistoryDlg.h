#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

#include <cstdint>
#include <optional>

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
    // Reads the filter field; a wrong term is underlined, with its reason in the tooltip, and
    // nothing else changes. Returns false for a wrong term.
    bool ApplyFilter();
    void SetFilterText(const QString& strText);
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
    // Every row the filter lets through, as CSV or, for a name ending ".jsonl", JSON lines.
    // Returns an empty text or the reason the file could not be written.
    QString SaveRows(const QString& strPath);
    void SaveRowsAs();
    void OpenSessionFile();

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;

private:
    void CreateControls();
    void SetUpTable();
    void BuildContextMenu();
    void UpdateTitle(std::int64_t nStartUs);
    void UpdateCounts();
    void UpdatePaused();
    void OnScrolled();
    void MarkFilterError(std::size_t nBegin, std::size_t nLength, const QString& strReason);
    void ClearFilterMark();
    static QString RowLine(const HistoryRow& row);

    CHistoryModel m_model;
    QLineEdit m_editFilter;
    QLabel m_staticCount;
    QLabel m_staticNotKept;
    QTableView m_table;
    QLabel m_staticPaused;
    QPushButton m_buttonJump;
    QMenu m_menuContext;
    QAction* m_pActionsNeedRow[7] = {};
    QTimer m_timerRefresh;
    bool m_bFollow = true;
    bool m_bScrollingToBottom = false;
    int m_nNewWhilePaused = 0;
    std::optional<HistoryRow> m_pinned;
};
