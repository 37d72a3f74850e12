#include "ui/PackageTableModel.h"

#include <algorithm>

#include "ui/RecordTexts.h"

QString CPackageTableModel::Heading(int nColumn)
{
    if (nColumn < 0 || nColumn >= kColumnCount)
        return {};
    return QString::fromLatin1(kColumnHeadings[nColumn]);
}

int CPackageTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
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
        return row.texts[index.column()];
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

void CPackageTableModel::InsertRow(int nRow)
{
    const int nCount = rowCount();
    if (nRow < 0 || nRow > nCount)
        nRow = nCount;
    beginInsertRows({}, nRow, nRow);
    m_rows.insert(static_cast<std::size_t>(nRow), PackageRow{});
    endInsertRows();
    emit RowsTakenIn(1);
}

void CPackageTableModel::DeleteRow(int nRow)
{
    if (nRow < 0 || nRow >= rowCount())
        return;
    beginRemoveRows({}, nRow, nRow);
    m_rows.erase(static_cast<std::size_t>(nRow));
    endRemoveRows();
}

void CPackageTableModel::SetCell(int nRow, int nColumn, const QString& text)
{
    if (!IsCell(nRow, nColumn))
        return;
    m_rows[static_cast<std::size_t>(nRow)].texts[nColumn] = text;
    const QModelIndex cell = index(nRow, nColumn);
    emit dataChanged(cell, cell, {Qt::DisplayRole, Qt::EditRole});
}

const QString& CPackageTableModel::Cell(int nRow, int nColumn) const
{
    static const QString empty;
    return IsCell(nRow, nColumn) ? m_rows[static_cast<std::size_t>(nRow)].texts[nColumn] : empty;
}

void CPackageTableModel::SetRecord(int nRow, const PackageRecord& record)
{
    if (IsCell(nRow, 0))
        m_rows[static_cast<std::size_t>(nRow)].record.Assign(record);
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
    nCount = std::min(nCount, rowCount());
    if (nCount <= 0)
        return;
    beginRemoveRows({}, 0, nCount - 1);
    m_rows.pop_front(static_cast<std::size_t>(nCount));
    endRemoveRows();
}

void CPackageTableModel::AppendRows(std::vector<PackageRow>& rows, int nTakenIn)
{
    if (!rows.empty()) {
        const int nFirst = rowCount();
        beginInsertRows({}, nFirst, nFirst + static_cast<int>(rows.size()) - 1);
        for (PackageRow& row : rows)
            m_rows.push_back() = std::move(row);
        endInsertRows();
        rows.clear();
    }
    if (nTakenIn > 0)
        emit RowsTakenIn(nTakenIn);
}

bool CPackageTableModel::IsCell(int nRow, int nColumn) const
{
    return nRow >= 0 && nRow < rowCount() && nColumn >= 0 && nColumn < kColumnCount;
}
