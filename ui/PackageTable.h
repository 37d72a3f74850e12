// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFont>
#include <QMenu>
#include <QStringView>
#include <QTableView>

#include <memory>

#include "ui/PackageTableModel.h"

// The package table of the main dialog: report style, eight columns whose widths only grow
// to fit the texts of its rows, measured in the dialog's font. Rows come in through a
// CPackageTableBatch. Its context menu copies a row, opens its details and saves the rows.
class PackageLayouts;

class CPackageTable : public QTableView {
    Q_OBJECT
public:
    explicit CPackageTable(QWidget* parent = nullptr);

    void SetUp(const QFont& dialogFont);

    int GetTextWidth(QStringView text) const;
    void DeleteAllItems();

    int GetColumnWidth(int nColumn) const;
    void SetColumnWidth(int nColumn, int nWidth);

    // Steps of a batch of rows.
    const QFont& MeasureFont() const { return m_font; }
    void WidenColumn(int nColumn, int nWidth);
    void MeasureScrollStep();
    void ScrollSteps(int nSteps);
    CPackageTableModel& Model() { return m_model; }
    const CPackageTableModel& Model() const { return m_model; }

    // Row commands, also reached through the context menu. A row out of range, or one without
    // a record for the commands that need one, does nothing. The menu holds the row commands,
    // then "Save Rows As..."; further groups (the window's recording) follow it, each after
    // a separator.
    QMenu& ContextMenu() { return m_menuContext; }
    // Pins the row's texts and record: the menu's items act on that package even after it
    // has moved on or left the table.
    void ShowContextMenu(const QPoint& posGlobal, int nRow);
    void CopyRow(int nRow);
    void CopyDataAsHex(int nRow);
    void CopyDataAsText(int nRow);
    void ShowDetails(int nRow);
    // The layouts Details and Save Rows As... show the values by; none: no values.
    void SetLayouts(std::shared_ptr<const PackageLayouts> pLayouts) { m_pLayouts = std::move(pLayouts); }
    // Asks for a file, then saves to it.
    void SaveRowsAs();
    // Saves to `strPath`; a failure is shown in a message box and changes nothing else.
    void SaveRowsAs(const QString& strPath);
    // Every row with a record, in table order, as CSV; returns an empty text or the reason
    // the file could not be written.
    QString SaveRows(const QString& strPath) const;
    // The eight cell texts, tab-separated.
    QString RowLine(int nRow) const;

protected:
    void contextMenuEvent(QContextMenuEvent* pEvent) override;
    void keyPressEvent(QKeyEvent* pEvent) override;
    void paintEvent(QPaintEvent* pEvent) override;
    void focusInEvent(QFocusEvent* pEvent) override;
    void focusOutEvent(QFocusEvent* pEvent) override;
    void resizeEvent(QResizeEvent* pEvent) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int nFirst, int nLast) override;

private:
    void SetUpStyles();
    void BuildContextMenu();
    const RowRecord* RecordOf(int nRow) const;

    CPackageTableModel m_model;
    QFont m_font;
    int m_nScrollStep = 0;
    QMenu m_menuContext;
    QAction* m_pActionCopyRow = nullptr;
    QAction* m_pActionCopyHex = nullptr;
    QAction* m_pActionCopyText = nullptr;
    QAction* m_pActionDetails = nullptr;
    QAction* m_pActionSaveRows = nullptr;
    std::shared_ptr<const PackageLayouts> m_pLayouts;
    // The package the menu was opened on.
    bool m_bPinnedRow = false;
    QString m_strPinnedLine;
    RowRecord m_pinnedRecord;
};
