// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "server/WindowOps.h"
#include "protocol/PackageRecord.h"
#include "protocol/RowTexts.h"
#include "tests/support/TestPackages.h"
#include "ui/PackageTable.h"
#include "ui/PackageTableBatch.h"

// Test package `nIndex` as a record: type 1, tagged "tag", package nIndex % 3 + 1 of 3, with
// `data`, from 127.0.0.1:`nPort`, nIndex ms after the package before it. The record points
// into `bytes`.
struct TestPackage {
    std::vector<unsigned char> bytes;
    PackageRecord record;
};

inline std::shared_ptr<TestPackage> MakeTestPackage(int nIndex,
                                                    const std::vector<unsigned char>& data = {},
                                                    std::uint16_t nPort = 4000)
{
    auto pPackage = std::make_shared<TestPackage>();
    pPackage->bytes = MakePackage(1, "tag", 3, static_cast<std::uint16_t>(nIndex % 3 + 1), data);
    pPackage->record.nPackageIndex = nIndex;
    pPackage->record.sender = PackageSender{0x7F000001, nPort};
    pPackage->record.nArrivalMs = 1798000000000 + nIndex;
    pPackage->record.nIntervalMs = nIndex;
    pPackage->record.nConnection = 3 + static_cast<std::uint64_t>(nIndex % 2);
    pPackage->record.pBytes = pPackage->bytes.data();
    return pPackage;
}

// The eight cell texts the table shows for `record`.
inline std::array<QString, 8> RecordTexts(const PackageRecord& record)
{
    std::array<QString, 8> texts;
    wchar_t pTempBuf[kTextBufSize];
    for (int nColumn = 0; nColumn < 8; ++nColumn) {
        const std::size_t nLen = RenderRecordCell(pTempBuf, nColumn, record);
        texts[nColumn] = QString::fromWCharArray(pTempBuf, static_cast<qsizetype>(nLen));
    }
    return texts;
}

// The widths of the eight cell texts of `record`, as `table` measures them.
inline std::array<int, 8> MeasuredWidths(const CPackageTable& table, const PackageRecord& record)
{
    const std::array<QString, 8> texts = RecordTexts(record);
    std::array<int, 8> widths;
    for (int nColumn = 0; nColumn < 8; ++nColumn)
        widths[nColumn] = table.GetTextWidth(texts[nColumn]);
    return widths;
}

// Package rows applied the way the GUI side applies the worker's: the 251-row cap, each
// column widened to its text as the table measures it, one scroll per row with the step
// measured on the first. Append leaves the rows in the batch until Commit.
class TestRowFeed {
public:
    explicit TestRowFeed(CPackageTable& table) : m_table(table), m_batch(table) {}

    void Append(const PackageRecord& record)
    {
        const std::array<int, 8> widths = MeasuredWidths(m_table, record);
        const bool bFirstRow = m_nRows == 0;
        if (m_nRows == 251)
            m_batch.DropOldest();
        else
            ++m_nRows;
        m_batch.AppendRow(record, widths.data());
        m_batch.ScrollOneRow(bFirstRow);
    }
    void AppendCommitted(const PackageRecord& record)
    {
        Append(record);
        m_batch.Commit();
    }
    void Commit() { m_batch.Commit(); }
    // The table was emptied: the next row is a run's first.
    void Restart() { m_nRows = 0; }
    CPackageTableBatch& Batch() { return m_batch; }

private:
    CPackageTable& m_table;
    CPackageTableBatch m_batch;
    int m_nRows = 0;
};

// Package rows appended through the worker's interface: test package `nIndex` is type 1,
// tagged "tag", package nIndex % 3 + 1 of 3, with `data`.
class RecordOps {
public:
    explicit RecordOps(WindowOps& ops) : m_ops(ops) {}
    void AppendRow(int& nRow, int nIndex, const std::vector<unsigned char>& data = {})
    {
        const std::shared_ptr<TestPackage> pPackage = MakeTestPackage(nIndex, data);
        PackageRowPlace place;
        place.bDropOldest = nRow == 251;
        place.bFirstRow = nRow == 0;
        m_ops.AppendPackageRow(pPackage->record, place);
        m_ops.EndOfPackages();
        nRow += place.bDropOldest ? 0 : 1;
    }

    // A worker's way with a receive's rows made ready beforehand: each added without its
    // place, then placed in order and handed on as one set. False where the ops take no
    // sets (then nothing was appended).
    bool AppendSet(int& nRow, int nFirstIndex, const std::vector<std::vector<unsigned char>>& datas)
    {
        PreparedRows* pRows = m_ops.BeginRows(datas.size(), datas.size() * kBufSize);
        if (pRows == nullptr)
            return false;
        std::vector<std::shared_ptr<TestPackage>> packages;
        for (std::size_t i = 0; i < datas.size(); ++i) {
            packages.push_back(MakeTestPackage(nFirstIndex + static_cast<int>(i), datas[i]));
            PackageRecord unplaced = packages.back()->record;
            unplaced.nPackageIndex = 0;
            unplaced.nArrivalMs = 0;
            unplaced.nIntervalMs = 0;
            pRows->Add(unplaced);
        }
        for (std::size_t i = 0; i < packages.size(); ++i) {
            PackageRowPlace place;
            place.bDropOldest = nRow == 251;
            place.bFirstRow = nRow == 0;
            pRows->Place(i, packages[i]->record, place);
            nRow += place.bDropOldest ? 0 : 1;
        }
        m_ops.AppendRows(*pRows);
        m_ops.EndOfPackages();
        return true;
    }

private:
    WindowOps& m_ops;
};

// The data column's text of `data`.
inline QString HexText(const std::vector<unsigned char>& data)
{
    QString text;
    for (unsigned char b : data)
        text += QString::asprintf("<%02X>", b);
    return text;
}
