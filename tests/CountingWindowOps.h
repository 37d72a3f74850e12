#pragma once

#include <atomic>
#include <string_view>

#include "WindowOps.h"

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
    void DeleteItem(int) override {}
    void InsertItem(int nRow) override
    {
        if (nRow > nHighestRow)
            nHighestRow = nRow;
        ++nRows;
    }
    void SetPackageCell(std::wstring_view, int, int) override {}
    void ScrollOneRow(bool) override {}
    int GetCheck(int) override { return 1; }
    void PostServerStopped() override {}
};
