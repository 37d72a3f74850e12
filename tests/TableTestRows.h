#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "server/WindowOps.h"
#include "protocol/PackageRecord.h"
#include "protocol/RowTexts.h"
#include "tests/TestPackages.h"

// The eight cell texts of test package `nIndex`: its index first, so a row tells which
// package it came from.
inline std::array<QString, 8> TestRowTexts(int nIndex, const QString& strData = {})
{
    return {QString::number(nIndex), "0x01", "40", "tag", "3", QString::number(nIndex % 3 + 1),
            QString::number(strData.size() / 4), strData};
}

// A package row appended the way the worker appends one: the 251-row cap, the cells in
// column order, one scroll per row with the step measured on the first.
template <class Table>
void AppendTestRow(Table& table, int& nRow, const std::array<QString, 8>& texts)
{
    if (nRow > 250) {
        table.DeleteItem(0);
        nRow = 250;
    }
    table.InsertItem(nRow);
    for (int nColumn = 0; nColumn < 8; ++nColumn)
        table.SetPackageCell(texts[nColumn], nRow, nColumn);
    table.ScrollOneRow(nRow == 0);
    ++nRow;
}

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

// Package rows appended through the worker's interface: test package `nIndex` is type 1,
// tagged "tag", package nIndex % 3 + 1 of 3, with `data`.
class RecordOps {
public:
    explicit RecordOps(WindowOps& ops) : m_ops(ops) {}
    void AppendRow(int& nRow, int nIndex, const std::vector<unsigned char>& data = {})
    {
        const std::shared_ptr<TestPackage> pPackage = MakeTestPackage(nIndex, data);
        PackageRowPlace place;
        if (nRow > 250) {
            place.bDropOldest = true;
            nRow = 250;
        }
        place.nRow = nRow;
        place.bFirstRow = nRow == 0;
        m_ops.AppendPackageRow(pPackage->record, place);
        ++nRow;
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
