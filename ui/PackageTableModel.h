// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QAbstractTableModel>
#include <QString>

#include <array>

#include "protocol/RowTexts.h"
#include "ui/RowRecord.h"
#include "ui/RowRing.h"

// A row is kept as its record; a cell's text is rendered from it the first time it is asked
// for (mostly to be painted), and kept with the row.
struct PackageRow {
    RowRecord record;
    mutable std::array<QString, kColumnCount> texts;
    mutable unsigned nRendered = 0;  // bit n: texts[n] rendered
};

// The rows of the package table: eight columns of texts, headings fixed, each row's texts
// rendered from the record it came from, which also gives every cell of the row its tooltip.
// The first cell of a row accepts an in-place edit but keeps its text.
class CPackageTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    static QString Heading(int nColumn);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int nSection, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    const QString& Cell(int nRow, int nColumn) const;
    // Not valid for a row out of range.
    const RowRecord& Record(int nRow) const;
    void Clear();

    // Batch steps: one removal and one insertion signal for many rows. `nTakenIn` counts
    // the rows inserted since the last batch, those already dropped by the row cap included.
    // AppendRows copies the records in and leaves `records` empty.
    void DeleteFirstRows(int nCount);
    void AppendRows(CRowRing<RowRecord>& records, int nTakenIn);

signals:
    // Rows that reached the table, shown or not: a row the cap drops within one batch
    // never appears in rowsInserted but is counted here.
    void RowsTakenIn(int nCount);

private:
    bool IsCell(int nRow, int nColumn) const;
    const QString& Text(const PackageRow& row, int nColumn) const;

    CRowRing<PackageRow> m_rows;
    mutable wchar_t pTempBuf[kTextBufSize];
};
