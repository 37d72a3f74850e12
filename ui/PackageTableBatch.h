#pragma once

#include <QString>

#include <array>
#include <vector>

#include "PackageTableModel.h"
#include "RowRing.h"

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

    // InsertItem(nRow), then its first `nCells` cells from `pText`, the texts one after
    // another. The texts are only read when the row outlives the batch's deletions, so
    // `pText` must stay valid until TakeTexts or Commit.
    void InsertRow(int nRow, const char16_t* pText, const int* pLengths, const int* pWidths,
                   int nCells);
    // Copies every text still read from elsewhere, so its store can be reused.
    void TakeTexts();

    void Commit();

private:
    struct TailRow {
        PackageRow texts;
        const char16_t* pPending = nullptr;  // the first nPending cells, not yet in `texts`
        std::array<int, kColumnCount> lengths{};
        int nPending = 0;
    };

    // Rows of the model that are not yet marked for deletion.
    int ModelRowsLeft() const;
    // The row appended to the tail, or null when it went into the model at once.
    TailRow* InsertTail(int nRow);
    static void TakeTexts(TailRow& row);
    void Widen(const int* pWidths, int nColumns);

    CPackageTable& m_table;
    int m_nFrontDeleted = 0;
    CRowRing<TailRow> m_tail;
    std::vector<PackageRow> m_committed;
    int m_nInserted = 0;
    std::array<int, kColumnCount> m_widths{};
    int m_nScrollSteps = 0;
};
