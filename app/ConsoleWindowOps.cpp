/*
 * Forwards the worker's window calls to a CConsoleWriter, rows to standard output and label texts
 * to standard error, and reports the stop through m_stopped.
 */
#include "ConsoleWindowOps.h"

#include "ConsoleText.h"
#include "ConsoleWriter.h"

CConsoleWindowOps::CConsoleWindowOps(CConsoleWriter& writer, bool bResponse)
    : m_writer(writer), m_nResponseCheck(bResponse ? 1 : 0)
{
}

void CConsoleWindowOps::SetWindowText(int, std::wstring_view text)
{
    m_writer.Queue(CConsoleWriter::Stream::Err, ConsoleText(text));
}

// Printed lines stay printed: the row cap of the window has no meaning here.
void CConsoleWindowOps::AppendPackageRow(const PackageRecord& record, const PackageRowPlace&)
{
    std::string line;
    for (int nColumn = 0; nColumn < kColumnCount; ++nColumn) {
        if (nColumn > 0)
            line += '\t';
        const std::size_t nLen = RenderRecordCell(pTempBuf, nColumn, record);
        // ConsoleText escapes a tab inside a cell, so the tabs left in the line are separators.
        line += ConsoleText(std::wstring_view(pTempBuf, nLen));
    }
    m_writer.Queue(CConsoleWriter::Stream::Out, std::move(line));
}

void CConsoleWindowOps::SetClientCount(int)
{
}

int CConsoleWindowOps::GetCheck(int nId)
{
    // The answer is fixed at construction; other controls read as unticked.
    return nId == IDC_CHECK_RESPONSE ? m_nResponseCheck : 0;
}

void CConsoleWindowOps::PostServerStopped()
{
    m_stopped.Signal();
}
