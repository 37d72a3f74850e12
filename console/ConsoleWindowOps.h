// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: called by the run's threads under the run's lock, BeginRows before it; a row waits
// for room in the console's writer when its queue is full, a set of rows for a set given
// back: intended back-pressure, so no row is lost.

#include <string>

#include "console/ConsoleRows.h"
#include "console/ConsoleWriter.h"
#include "platform/Wakeup.h"
#include "server/WindowOps.h"


// The worker's window operations for the console: each package row becomes one line on
// standard output in the chosen format, each label text one line on standard error.
// All calls but StoppedFd come from the server's threads, one at a time.
// A format with a heading line has it queued at construction, before any row.
class CConsoleWindowOps final : public WindowOps {
public:
    // A receive's rows take the run's lock once; with their lines made in a set beforehand
    // and none copied under the lock, larger receives mean fewer turns at it. The window's
    // 256 KiB made the console's floods of small packages slower.
    static constexpr int kReceiveSize = 64 << 10;

    CConsoleWindowOps(CConsoleWriter& writer, bool bResponse, ConsoleFormat format,
                      std::shared_ptr<const PackageLayouts> pLayouts = nullptr);

    // Readable once the worker has posted its stopped notification.
    int StoppedFd() const { return m_stopped.Fd(); }

    void SetWindowText(int nId, std::wstring_view text) override;
    void AppendPackageRow(const PackageRecord& record, const PackageRowPlace& place) override;
    PreparedRows* BeginRows(std::size_t nRows, std::size_t nBytes) override;
    void AppendRows(PreparedRows& rows) override;
    void EndOfPackages() override;
    int ReceiveSize() const override { return kReceiveSize; }
    void SetClientCount(int nClients) override;
    int GetCheck(int nId) override;
    void PostServerStopped() override;

private:
    CConsoleWriter& m_writer;
    const int m_nResponseCheck;
    CConsoleRows m_rows;
    std::string m_strLine;
    CConsoleWriter::Batch m_rowLines;  // the rows of a receive and their interval lines
    Wakeup m_stopped;
};
