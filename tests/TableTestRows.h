#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <string>

#include "WindowOps.h"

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

// The same through the worker's interface, which takes wide texts.
class WideOps {
public:
    explicit WideOps(WindowOps& ops) : m_ops(ops) {}
    void DeleteItem(int nRow) { m_ops.DeleteItem(nRow); }
    void InsertItem(int nRow) { m_ops.InsertItem(nRow); }
    void ScrollOneRow(bool bMeasureStep) { m_ops.ScrollOneRow(bMeasureStep); }
    void SetPackageCell(const QString& text, int nRow, int nColumn)
    {
        const std::wstring wide = text.toStdWString();
        m_ops.SetPackageCell(wide, nRow, nColumn);
    }

private:
    WindowOps& m_ops;
};
