#pragma once

#include <array>
#include <string>

#include "RowTexts.h"
#include "Wakeup.h"
#include "WindowOps.h"

class CConsoleWriter;

// The worker's window operations for the console: each package row becomes one line of
// eight tab-separated cells on standard output, each label text one line on standard error.
// All calls but StoppedFd come from the worker thread.
class CConsoleWindowOps final : public WindowOps {
public:
    CConsoleWindowOps(CConsoleWriter& writer, bool bResponse);

    // Readable once the worker has posted its stopped notification.
    int StoppedFd() const { return m_stopped.Fd(); }

    void SetWindowText(int nId, std::wstring_view text) override;
    void DeleteItem(int nRow) override;
    void InsertItem(int nRow) override;
    void SetPackageCell(std::wstring_view text, int nRow, int nColumn) override;
    void ScrollOneRow(bool bMeasureStep) override;
    int GetCheck(int nId) override;
    void PostServerStopped() override;

private:
    void WriteRow();

    CConsoleWriter& m_writer;
    const int m_nResponseCheck;
    std::array<std::string, kColumnCount> m_cells;
    bool m_bRowOpen = false;
    Wakeup m_stopped;
};
