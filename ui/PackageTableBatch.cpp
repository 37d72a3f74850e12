#include "PackageTableBatch.h"

#include <algorithm>

#include "PackageTable.h"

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
        if (nTail < m_tail.size())
            m_tail.erase(m_tail.begin() + static_cast<std::ptrdiff_t>(nTail));
    } else if (nRow > 0) {
        Commit();
        m_table.DeleteItem(nRow);
    }
}

void CPackageTableBatch::InsertItem(int nRow)
{
    const int nLeft = ModelRowsLeft();
    const int nSize = nLeft + static_cast<int>(m_tail.size());
    if (nRow < 0 || nRow > nSize)
        nRow = nSize;
    if (nRow >= nLeft) {
        ++m_nInserted;
        m_tail.insert(m_tail.begin() + (nRow - nLeft), PackageRow{});
        return;
    }
    Commit();
    m_table.InsertItem(nRow);
}

void CPackageTableBatch::SetPackageCell(QString&& text, int nRow, int nColumn, int nWidth)
{
    if (nColumn < 0 || nColumn >= kPackageColumnCount || nRow < 0)
        return;
    m_widths[nColumn] = std::max(m_widths[nColumn], nWidth);
    const int nLeft = ModelRowsLeft();
    if (nRow < nLeft) {
        m_table.Model().SetCell(m_nFrontDeleted + nRow, nColumn, text);
        return;
    }
    const std::size_t nTail = static_cast<std::size_t>(nRow - nLeft);
    if (nTail < m_tail.size())
        m_tail[nTail][nColumn] = std::move(text);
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
    model.AppendRows(m_tail, m_nInserted);
    m_nFrontDeleted = 0;
    m_nInserted = 0;
    for (int nColumn = 0; nColumn < kPackageColumnCount; ++nColumn) {
        m_table.WidenColumn(nColumn, m_widths[nColumn]);
        m_widths[nColumn] = 0;
    }
    m_table.ScrollSteps(m_nScrollSteps);
    m_nScrollSteps = 0;
}
