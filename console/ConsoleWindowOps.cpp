// SPDX-License-Identifier: GPL-3.0-or-later
#include "console/ConsoleWindowOps.h"

#include "console/ConsoleRowSet.h"
#include "console/ConsoleWriter.h"
#include "protocol/ConsoleText.h"
#include "protocol/RowTexts.h"

CConsoleWindowOps::CConsoleWindowOps(CConsoleWriter& writer, bool bResponse,
                                     ConsoleFormat format, std::shared_ptr<const PackageLayouts> pLayouts)
    : m_writer(writer), m_nResponseCheck(bResponse ? 1 : 0), m_rows(format, std::move(pLayouts))
{
    if (m_rows.HeadingLine(m_strLine))
        m_writer.Queue(CConsoleWriter::Stream::Out, m_strLine);
}

void CConsoleWindowOps::SetWindowText(int, std::wstring_view text)
{
    EndOfPackages();
    m_strLine.clear();
    AppendConsoleText(m_strLine, text);
    m_writer.Queue(CConsoleWriter::Stream::Err, m_strLine);
}

// Printed lines stay printed: the row cap of the window has no meaning here.
void CConsoleWindowOps::AppendPackageRow(const PackageRecord& record, const PackageRowPlace&)
{
    wchar_t szInterval[kIntervalTextSize];
    const std::size_t nLen = FormatIntervalText(szInterval, record.nIntervalMs);
    m_strLine.clear();
    AppendConsoleText(m_strLine, std::wstring_view(szInterval, nLen));
    // The interval goes ahead of its row. Only the row's line is marked as a row, so only it
    // counts among rows not written.
    m_rowLines.Append(CConsoleWriter::Stream::Err, m_strLine, false);
    m_rows.RowLine(m_strLine, record);
    m_rowLines.Append(CConsoleWriter::Stream::Out, m_strLine, true);
}

// Only a format whose line is the Index and then the package's own texts has its rows made
// ahead; the writer then puts each Index in and writes the lines from the set.
PreparedRows* CConsoleWindowOps::BeginRows(std::size_t, std::size_t)
{
    return m_rows.HasTail() ? m_writer.TakeRowSet() : nullptr;
}

void CConsoleWindowOps::AppendRows(PreparedRows& rows)
{
    EndOfPackages();
    m_writer.QueueRowSet(static_cast<CConsoleRowSet&>(rows));
}

// One look at the writer's queue for all the lines of a receive.
void CConsoleWindowOps::EndOfPackages()
{
    m_writer.QueueLines(m_rowLines);
}

void CConsoleWindowOps::SetClientCount(int)
{
}

int CConsoleWindowOps::GetCheck(int nId)
{
    return nId == IDC_CHECK_RESPONSE ? m_nResponseCheck : 0;
}

void CConsoleWindowOps::PostServerStopped()
{
    // The signal comes last: whoever it wakes finds the last rows already with the writer.
    EndOfPackages();
    m_stopped.Signal();
}
