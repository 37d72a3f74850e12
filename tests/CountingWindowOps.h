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

    void SetWindowText(int nId, std::wstring_view text) override
    {
        if (nId == IDC_STATIC_STATUS && text == L"Status: Disconnected.")
            ++nDisconnected;
    }
    void AppendPackageRow(const PackageRecord&, const PackageRowPlace& place) override
    {
        if (place.nRow > nHighestRow)
            nHighestRow = place.nRow;
        ++nRows;
    }
    void SetClientCount(int) override {}
    int GetCheck(int) override { return 1; }
    void PostServerStopped() override {}
};
