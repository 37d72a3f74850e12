// SPDX-License-Identifier: GPL-3.0-or-later
#include "console/ConsoleWindowOps.h"

#include <charconv>

#include "protocol/ConsoleText.h"
#include "console/ConsoleWriter.h"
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

// Printed lines stay printed: the row cap of the window has no meaning here. A prepared row
// only has its Index put before the tail it was handed.
void CConsoleWindowOps::AppendPackageRow(const PackageRecord& record, const PackageRowPlace& place)
{
    wchar_t szInterval[kIntervalTextSize];
    const std::size_t nLen = FormatIntervalText(szInterval, record.nIntervalMs);
    m_strLine.clear();
    AppendConsoleText(m_strLine, std::wstring_view(szInterval, nLen));
    m_rowLines.Append(CConsoleWriter::Stream::Err, m_strLine, false);
    if (place.bTextPrepared) {
        char szIndex[16];
        const auto result = std::to_chars(szIndex, szIndex + sizeof szIndex, record.nPackageIndex);
        m_rowLines.Append(CConsoleWriter::Stream::Out, std::string_view(szIndex, result.ptr),
                          place.preparedText, true);
        return;
    }
    m_rows.RowLine(m_strLine, record);
    m_rowLines.Append(CConsoleWriter::Stream::Out, m_strLine, true);
}

void CConsoleWindowOps::PrepareRowText(const unsigned char* pPackage, std::string& text) const
{
    CConsoleRows::AppendTail(text, pPackage);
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
    EndOfPackages();
    m_stopped.Signal();
}
