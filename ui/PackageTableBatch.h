// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>

#include "ui/PackageTableModel.h"
#include "ui/RowRing.h"

class CPackageTable;

// Applies a run of package rows to the package table with few model signals: rows dropped
// from the front are removed at once on Commit, rows appended at the end are inserted at
// once, and a row both appended and dropped before Commit never reaches the model; it still
// widens its columns. Rows wait as records; their texts are rendered only once the model is
// asked for them. Nothing of the batch shows before Commit.
class CPackageTableBatch {
public:
    explicit CPackageTableBatch(CPackageTable& table) : m_table(table) {}

    // Drops the oldest row, in the model or still in the batch; none: nothing.
    void DropOldest();
    // A row at the end, shown as `record` renders, each column widened to `pWidths` (the
    // texts' measured widths). The record's bytes are copied.
    void AppendRow(const PackageRecord& record, const int* pWidths);
    // A row that later drops of this batch remove again before Commit: it widens its
    // columns and counts as taken in, and the next drop is its own. Nothing is copied.
    void PassRow(const int* pWidths);
    // Some passed row is still waiting for its drop: the batch is not ready to commit.
    bool OwesDrops() const { return m_nPassedLeft > 0; }
    void ScrollOneRow(bool bMeasureStep);

    void Commit();

private:
    // Rows of the model that are not yet marked for deletion.
    int ModelRowsLeft() const;
    void Widen(const int* pWidths, int nColumns);

    CPackageTable& m_table;
    int m_nFrontDeleted = 0;
    CRowRing<RowRecord> m_tail;
    int m_nInserted = 0;
    int m_nPassedLeft = 0;  // passed rows not dropped yet
    std::array<int, kColumnCount> m_widths{};
    int m_nScrollSteps = 0;
};
