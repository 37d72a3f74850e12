#include "ui/PackageTableBatch.h"

#include <algorithm>

#include "ui/PackageTable.h"

int CPackageTableBatch::ModelRowsLeft() const
{
    return m_table.Model().rowCount() - m_nFrontDeleted;
}

void CPackageTableBatch::DeleteItem(int nRow)
{
    const int nLeft = ModelRowsLeft();
    if (nRow == 0 && nLeft > 0) {
        ++m_nFrontDeleted;
    } else if (nRow >= nLeft) {
        const std::size_t nTail = static_cast<std::size_t>(nRow - nLeft);
        if (nTail == 0 && !m_tail.empty())
            m_tail.pop_front(1);
        else if (nTail < m_tail.size())
            m_tail.erase(nTail);
    } else if (nRow > 0) {
        Commit();
        m_table.DeleteItem(nRow);
    }
}

void CPackageTableBatch::InsertItem(int nRow)
{
    InsertTail(nRow);
}

CPackageTableBatch::TailRow* CPackageTableBatch::InsertTail(int nRow)
{
    const int nLeft = ModelRowsLeft();
    const int nSize = nLeft + static_cast<int>(m_tail.size());
    if (nRow < 0 || nRow > nSize)
        nRow = nSize;
    if (nRow >= nLeft) {
        ++m_nInserted;
        const std::size_t nTail = static_cast<std::size_t>(nRow - nLeft);
        if (nTail == m_tail.size())
            return &m_tail.push_back();
        m_tail.insert(nTail, TailRow{});
        return &m_tail[nTail];
    }
    Commit();
    m_table.InsertItem(nRow);
    return nullptr;
}

void CPackageTableBatch::InsertRow(int nRow, const PackageRecord& record, const int* pWidths)
{
    TailRow* pRow = InsertTail(nRow);
    if (pRow == nullptr) {
        // The row lands inside the model at once: carried out cell by cell, as the table does.
        for (int nColumn = 0; nColumn < kColumnCount; ++nColumn)
            SetPackageCell(RenderCell(record, nColumn), nRow, nColumn, pWidths[nColumn]);
        m_table.SetPackageRecord(nRow, record);
        return;
    }
    Widen(pWidths, kColumnCount);
    pRow->pending = record;
}

QString CPackageTableBatch::RenderCell(const PackageRecord& record, int nColumn)
{
    const std::size_t nLen = RenderRecordCell(pTempBuf, nColumn, record);
    return QString::fromWCharArray(pTempBuf, static_cast<qsizetype>(nLen));
}

void CPackageTableBatch::Widen(const int* pWidths, int nColumns)
{
    for (int nColumn = 0; nColumn < nColumns; ++nColumn)
        m_widths[nColumn] = std::max(m_widths[nColumn], pWidths[nColumn]);
}

void CPackageTableBatch::TakeTexts(TailRow& row)
{
    if (row.pending.pBytes == nullptr)
        return;
    for (int nColumn = 0; nColumn < kColumnCount; ++nColumn)
        row.row.texts[nColumn] = RenderCell(row.pending, nColumn);
    row.row.record.Assign(row.pending);
    row.pending = PackageRecord{};
}

void CPackageTableBatch::TakeTexts()
{
    for (std::size_t i = 0; i < m_tail.size(); ++i)
        TakeTexts(m_tail[i]);
}

void CPackageTableBatch::SetPackageCell(QString&& text, int nRow, int nColumn, int nWidth)
{
    if (nColumn < 0 || nColumn >= kColumnCount || nRow < 0)
        return;
    m_widths[nColumn] = std::max(m_widths[nColumn], nWidth);
    const int nLeft = ModelRowsLeft();
    if (nRow < nLeft) {
        m_table.Model().SetCell(m_nFrontDeleted + nRow, nColumn, text);
        return;
    }
    const std::size_t nTail = static_cast<std::size_t>(nRow - nLeft);
    if (nTail < m_tail.size()) {
        TakeTexts(m_tail[nTail]);
        m_tail[nTail].row.texts[nColumn] = std::move(text);
    }
}

void CPackageTableBatch::ScrollOneRow(bool bMeasureStep)
{
    if (bMeasureStep) {
        // The step comes from row 0 as it stands now, so the rows before must be in place.
        Commit();
        m_table.MeasureScrollStep();
    }
    ++m_nScrollSteps;
}

void CPackageTableBatch::Commit()
{
    CPackageTableModel& model = m_table.Model();
    model.DeleteFirstRows(m_nFrontDeleted);
    for (std::size_t i = 0; i < m_tail.size(); ++i) {
        TakeTexts(m_tail[i]);
        m_committed.push_back(std::move(m_tail[i].row));
    }
    m_tail.clear();
    model.AppendRows(m_committed, m_nInserted);
    m_committed.clear();
    m_nFrontDeleted = 0;
    m_nInserted = 0;
    for (int nColumn = 0; nColumn < kColumnCount; ++nColumn) {
        m_table.WidenColumn(nColumn, m_widths[nColumn]);
        m_widths[nColumn] = 0;
    }
    m_table.ScrollSteps(m_nScrollSteps);
    m_nScrollSteps = 0;
}
