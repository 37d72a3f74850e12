// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/PackageTableModel.h"

#include <algorithm>

#include "ui/RecordTexts.h"

// Serves table cells from rows stored as records: data and Cell both go through Text, which
// renders a cell's string on first request and keeps it in the row. Rows enter at the end through
// AppendRows and leave from the front through DeleteFirstRows, each inside the begin/end calls
// that let views keep their indexes right. Even const reads write to the row's texts and one
// shared scratch buffer, so they must not run concurrently.
QString CPackageTableModel::Heading(int nColumn)
{
    if (nColumn < 0 || nColumn >= kColumnCount)
        return {};
    return QString::fromLatin1(kColumnHeadings[nColumn]);
}

int CPackageTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.Count());
}

int CPackageTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant CPackageTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || !IsCell(index.row(), index.column()))
        return {};
    const PackageRow& row = m_rows[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole || role == Qt::EditRole)
        return Text(row, index.column());
    if (role == Qt::ToolTipRole && row.record.bValid)
        return RecordToolTip(row.record.View(), index.column());
    return {};
}

QVariant CPackageTableModel::headerData(int nSection, Qt::Orientation orientation,
                                        int role) const
{
    if (orientation != Qt::Horizontal || nSection < 0 || nSection >= kColumnCount)
        return {};
    if (role == Qt::DisplayRole)
        return Heading(nSection);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return {};
}

Qt::ItemFlags CPackageTableModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    if (index.isValid() && index.column() == 0)
        flags |= Qt::ItemIsEditable;
    return flags;
}

bool CPackageTableModel::setData(const QModelIndex&, const QVariant&, int)
{
    // Nobody takes up an edited first cell, so the row keeps the text it was given.
    return false;
}

const QString& CPackageTableModel::Cell(int nRow, int nColumn) const
{
    // Static, because the caller gets a reference that has to outlive this call.
    static const QString empty;
    return IsCell(nRow, nColumn) ? Text(m_rows[static_cast<std::size_t>(nRow)], nColumn) : empty;
}

const RowRecord& CPackageTableModel::Record(int nRow) const
{
    static const RowRecord none;
    return IsCell(nRow, 0) ? m_rows[static_cast<std::size_t>(nRow)].record : none;
}

void CPackageTableModel::Clear()
{
    DeleteFirstRows(rowCount());
}

void CPackageTableModel::DeleteFirstRows(int nCount)
{
    // With 5 rows, a request for 8 removes rows 0 to 4. On an empty table or a count of zero or
    // less, no signal goes out, as the range would end before it starts.
    nCount = std::min(nCount, rowCount());
    if (nCount <= 0)
        return;
    beginRemoveRows({}, 0, nCount - 1);
    m_rows.PopFront(static_cast<std::size_t>(nCount));
    endRemoveRows();
}

void CPackageTableModel::AppendRows(CRowRing<RowRecord>& records, int nTakenIn)
{
    if (!records.IsEmpty()) {
        const int nFirst = rowCount();
        // The last index is inclusive: 3 records after 10 rows announce 10 to 12.
        beginInsertRows({}, nFirst, nFirst + static_cast<int>(records.Count()) - 1);
        for (std::size_t i = 0; i < records.Count(); ++i)
            m_rows.PushBack().record = records[i];
        endInsertRows();
        records.Clear();
    }
    // Sent even when nothing was inserted, and after endInsertRows, so listeners already find the
    // new rows in place.
    if (nTakenIn > 0)
        emit RowsTakenIn(nTakenIn);
}

const QString& CPackageTableModel::Text(const PackageRow& row, int nColumn) const
{
    // Column 3 tests bit 8. A bit per column, not a check for empty text, keeps a cell that
    // renders to nothing from being rendered again.
    const unsigned nBit = 1u << nColumn;
    if ((row.nRendered & nBit) == 0) {
        const std::size_t nLen = RenderRecordCell(pTempBuf, nColumn, row.record.View());
        row.texts[nColumn] = QString::fromWCharArray(pTempBuf, static_cast<qsizetype>(nLen));
        row.nRendered |= nBit;
    }
    return row.texts[nColumn];
}

bool CPackageTableModel::IsCell(int nRow, int nColumn) const
{
    return nRow >= 0 && nRow < rowCount() && nColumn >= 0 && nColumn < kColumnCount;
}
