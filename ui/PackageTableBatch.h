#pragma once

#include <QString>

#include <array>
#include <deque>

#include "PackageTableModel.h"

class CPackageTable;

// Applies a run of table operations to the package table with few model signals. Rows
// deleted from the front are removed at once on Commit, rows appended at the end are
// inserted at once, and a row both appended and deleted before Commit never reaches the
// model; it still widens its columns. Nothing of the batch shows before Commit.
class CPackageTableBatch {
public:
    explicit CPackageTableBatch(CPackageTable& table) : m_table(table) {}

    void DeleteItem(int nRow);
    void InsertItem(int nRow);
    // `nWidth` is the text's measured width.
    void SetPackageCell(QString&& text, int nRow, int nColumn, int nWidth);
    void ScrollOneRow(bool bMeasureStep);

    void Commit();

private:
    // Rows of the model that are not yet marked for deletion.
    int ModelRowsLeft() const;

    CPackageTable& m_table;
    int m_nFrontDeleted = 0;
    std::deque<PackageRow> m_tail;
    int m_nInserted = 0;
    std::array<int, kPackageColumnCount> m_widths{};
    int m_nScrollSteps = 0;
};
