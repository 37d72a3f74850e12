#pragma once

#include <QString>

#include <array>
#include <vector>

#include "ui/PackageTableModel.h"
#include "ui/RowRing.h"

class CPackageTable;

// Applies a run of package rows to the package table with few model signals: rows dropped
// from the front are removed at once on Commit, rows appended at the end are inserted at
// once, and a row both appended and dropped before Commit never reaches the model; it still
// widens its columns. Nothing of the batch shows before Commit.
class CPackageTableBatch {
public:
    explicit CPackageTableBatch(CPackageTable& table) : m_table(table) {}

    // Drops the oldest row, in the model or still in the batch; none: nothing.
    void DropOldest();
    // A row at the end, its eight cells rendered from `record`, each column widened to
    // `pWidths` (the texts' measured widths), and the record kept beside them. The texts are
    // rendered, and the record's bytes read, only when the row outlives the batch's drops,
    // so the bytes must stay valid until TakeTexts or Commit.
    void AppendRow(const PackageRecord& record, const int* pWidths);
    void ScrollOneRow(bool bMeasureStep);
    // Renders every row still pending, so the store of its bytes can be reused.
    void TakeTexts();

    void Commit();

private:
    struct TailRow {
        PackageRow row;
        PackageRecord pending;  // its bytes still elsewhere, not yet in `row`; null: none
    };

    // Rows of the model that are not yet marked for deletion.
    int ModelRowsLeft() const;
    void TakeTexts(TailRow& row);
    QString RenderCell(const PackageRecord& record, int nColumn);
    void Widen(const int* pWidths, int nColumns);

    CPackageTable& m_table;
    int m_nFrontDeleted = 0;
    CRowRing<TailRow> m_tail;
    std::vector<PackageRow> m_committed;
    int m_nInserted = 0;
    std::array<int, kColumnCount> m_widths{};
    wchar_t pTempBuf[kTextBufSize];
    int m_nScrollSteps = 0;
};
