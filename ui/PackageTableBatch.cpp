// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/PackageTableBatch.h"

#include <algorithm>

#include "ui/PackageTable.h"

int CPackageTableBatch::ModelRowsLeft() const
{
    return m_table.Model().rowCount() - m_nFrontDeleted;
}

// A passed row stands for a row that the cap drops within the batch. Rows are dropped
// oldest first, so once the batch's drops are done the rows left are the same whichever
// row each drop took.
void CPackageTableBatch::DropOldest()
{
    if (m_nPassedLeft > 0)
        --m_nPassedLeft;
    else if (ModelRowsLeft() > 0)
        ++m_nFrontDeleted;
    else
        m_tail.PopFront(1);
}

void CPackageTableBatch::AppendRow(const PackageRecord& record, const int* pWidths)
{
    ++m_nInserted;
    Widen(pWidths, kColumnCount);
    m_tail.PushBack().Assign(record);
}

void CPackageTableBatch::PassRow(const int* pWidths)
{
    ++m_nInserted;
    ++m_nPassedLeft;
    Widen(pWidths, kColumnCount);
}

void CPackageTableBatch::Widen(const int* pWidths, int nColumns)
{
    for (int nColumn = 0; nColumn < nColumns; ++nColumn)
        m_widths[nColumn] = std::max(m_widths[nColumn], pWidths[nColumn]);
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
    for (int nColumn = 0; nColumn < kColumnCount; ++nColumn) {
        m_table.WidenColumn(nColumn, m_widths[nColumn]);
        m_widths[nColumn] = 0;
    }
    m_table.ScrollSteps(m_nScrollSteps);
    m_nScrollSteps = 0;
}
