#pragma once

#include <QFont>
#include <QStringView>
#include <QTableView>

#include "PackageTableModel.h"

// The package table of the main dialog: report style, eight columns whose widths only grow
// to fit the texts set through SetPackageCell, measured in the dialog's font.
class CPackageTable : public QTableView {
    Q_OBJECT
public:
    explicit CPackageTable(QWidget* parent = nullptr);

    void SetUp(const QFont& dialogFont);

    int GetTextWidth(QStringView text) const;
    void SetPackageCell(QStringView text, int nRow, int nColumn);

    void DeleteItem(int nRow);
    void InsertItem(int nRow);
    void ScrollOneRow(bool bMeasureStep);
    void DeleteAllItems();

    int GetColumnWidth(int nColumn) const;
    void SetColumnWidth(int nColumn, int nWidth);

    // Steps for applying many queued operations at once.
    const QFont& MeasureFont() const { return m_font; }
    void WidenColumn(int nColumn, int nWidth);
    void MeasureScrollStep();
    void ScrollSteps(int nSteps);
    CPackageTableModel& Model() { return m_model; }
    const CPackageTableModel& Model() const { return m_model; }

private:
    void SetUpStyles();

    CPackageTableModel m_model;
    QFont m_font;
    int m_nScrollStep = 0;
};
