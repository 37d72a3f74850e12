#pragma once

#include <string_view>

// Control identifiers of the main dialog.
inline constexpr int IDC_EDIT_PORT = 1000;
inline constexpr int IDC_CHECK_RESPONSE = 1001;
inline constexpr int IDC_BUTTON_SERVER = 1003;
inline constexpr int IDC_LIST_PACKAGES = 1004;
inline constexpr int IDC_STATIC_INTERVAL = 1005;
inline constexpr int IDC_STATIC_STATUS = 1006;

// What the server worker does to the main dialog. An implementation carries the calls out on
// the GUI thread in the order they were made; the caller does not wait for them to be done,
// except that it may be held back while a bounded queue of them is full.
class WindowOps {
public:
    virtual ~WindowOps() = default;

    // Text of a label: IDC_STATIC_STATUS or IDC_STATIC_INTERVAL.
    virtual void SetWindowText(int nId, std::wstring_view text) = 0;

    // The package table.
    virtual void DeleteItem(int nRow) = 0;
    virtual void InsertItem(int nRow) = 0;
    // Widens the column to the text's measured width when it is narrower, then sets the text.
    virtual void SetPackageCell(std::wstring_view text, int nRow, int nColumn) = 0;
    // Scrolls the table down by one row step. With `bMeasureStep` the step is first taken
    // from the height of row 0; a run does that for its first row only.
    virtual void ScrollOneRow(bool bMeasureStep) = 0;

    // Check state of a check box (1 = checked), read without waiting for the GUI thread.
    virtual int GetCheck(int nId) = 0;

    // The worker has ended; delivered after every call made before it.
    virtual void PostServerStopped() = 0;
};
