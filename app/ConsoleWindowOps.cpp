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
void CConsoleWindowOps::DeleteItem(int)
{
}

void CConsoleWindowOps::InsertItem(int)
{
    WriteRow();
    for (std::string& cell : m_cells)
        cell.clear();
    m_bRowOpen = true;
}

void CConsoleWindowOps::SetPackageCell(std::wstring_view text, int, int nColumn)
{
    if (nColumn >= 0 && nColumn < kColumnCount)
        m_cells[static_cast<std::size_t>(nColumn)] = ConsoleText(text);
}

// The worker scrolls once per row after its last cell, so the row is complete here.
void CConsoleWindowOps::ScrollOneRow(bool)
{
    WriteRow();
}

int CConsoleWindowOps::GetCheck(int nId)
{
    return nId == IDC_CHECK_RESPONSE ? m_nResponseCheck : 0;
}

void CConsoleWindowOps::PostServerStopped()
{
    WriteRow();
    m_stopped.Signal();
}

void CConsoleWindowOps::WriteRow()
{
    if (!m_bRowOpen)
        return;
    m_bRowOpen = false;
    std::string line = m_cells[0];
    for (std::size_t i = 1; i < m_cells.size(); ++i) {
        line += '\t';
        line += m_cells[i];
    }
    m_writer.Queue(CConsoleWriter::Stream::Out, std::move(line));
}
