#pragma once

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
    void AppendPackageRow(const PackageRecord& record, const PackageRowPlace& place) override;
    void SetClientCount(int nClients) override;
    int GetCheck(int nId) override;
    void PostServerStopped() override;

private:
    CConsoleWriter& m_writer;
    const int m_nResponseCheck;
    wchar_t pTempBuf[kTextBufSize];
    Wakeup m_stopped;
};
