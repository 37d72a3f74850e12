// SPDX-License-Identifier: GPL-3.0-or-later
#include "console/ConsoleRowSet.h"

#include <charconv>
#include <cstring>

#include "console/ConsoleRows.h"
#include "protocol/ConsoleText.h"
#include "protocol/RowTexts.h"

namespace {

// The digits of any int, its sign included.
constexpr std::size_t kIndexRoom = 11;

}  // namespace

void CConsoleRowSet::Clear()
{
    m_text.clear();
    m_bytes.clear();
    m_rows.clear();
    m_intervals.clear();
}

void CConsoleRowSet::Add(const PackageRecord& record)
{
    const std::size_t nBytes = m_bytes.size();
    m_bytes.insert(m_bytes.end(), record.pBytes,
                   record.pBytes + kHeaderSize + record.KeptDataLength());
    m_text.append(kIndexRoom, ' ');
    const std::size_t nTail = m_text.size();
    CConsoleRows::AppendTail(m_text, record.pBytes);
    m_text += '\n';
    m_rows.push_back(Row{.nBytes = nBytes, .nTail = nTail, .nEnd = m_text.size()});
}

const unsigned char* CConsoleRowSet::Bytes(std::size_t nRow) const
{
    return m_bytes.data() + m_rows[nRow].nBytes;
}

void CConsoleRowSet::Place(std::size_t nRow, const PackageRecord& record, const PackageRowPlace&)
{
    m_rows[nRow].nIndex = record.nPackageIndex;
    m_rows[nRow].nIntervalMs = record.nIntervalMs;
}

void CConsoleRowSet::Finish()
{
    m_intervals.clear();
    for (Row& row : m_rows) {
        char szIndex[kIndexRoom];
        const auto result = std::to_chars(szIndex, szIndex + sizeof szIndex, row.nIndex);
        const auto nDigits = static_cast<std::size_t>(result.ptr - szIndex);
        row.nLine = row.nTail - nDigits;
        std::memcpy(m_text.data() + row.nLine, szIndex, nDigits);
        wchar_t szInterval[kIntervalTextSize];
        AppendConsoleText(m_intervals,
                          std::wstring_view(szInterval, FormatIntervalText(szInterval, row.nIntervalMs)));
        m_intervals += '\n';
        row.nIntervalEnd = m_intervals.size();
    }
}

std::string_view CConsoleRowSet::IntervalLine(std::size_t nRow) const
{
    const std::size_t nBegin = nRow == 0 ? 0 : m_rows[nRow - 1].nIntervalEnd;
    return std::string_view(m_intervals).substr(nBegin, m_rows[nRow].nIntervalEnd - nBegin);
}

std::string_view CConsoleRowSet::RowLine(std::size_t nRow) const
{
    const Row& row = m_rows[nRow];
    return std::string_view(m_text).substr(row.nLine, row.nEnd - row.nLine);
}
