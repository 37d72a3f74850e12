// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <string_view>

#include "server/WindowOps.h"

// Counts what the worker shows and keeps nothing, so a test's own memory stays flat under
// a long flood; the response check box is always on.
class CountingWindowOps : public WindowOps {
public:
    std::atomic<long> nRows{0};
    std::atomic<long> nDisconnected{0};
    std::atomic<int> nHighestRow{0};
    // Set at every accept, together with the Index starting again.
    std::atomic<int> nClients{0};

    void SetWindowText(int nId, std::wstring_view text) override
    {
        if (nId == IDC_STATIC_STATUS && text == L"Status: Disconnected.")
            ++nDisconnected;
    }
    // The row goes in at the end of a table of m_nShown rows.
    void AppendPackageRow(const PackageRecord&, const PackageRowPlace& place) override
    {
        m_nShown -= place.bDropOldest ? 1 : 0;
        if (m_nShown > nHighestRow)
            nHighestRow = m_nShown;
        ++m_nShown;
        ++nRows;
    }
    void SetClientCount(int n) override { nClients = n; }
    int GetCheck(int) override { return 1; }
    void PostServerStopped() override { m_nShown = 0; }

private:
    int m_nShown = 0;  // the worker's calls only
};
