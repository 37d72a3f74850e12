// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: called by the run's threads under the run's lock (RunShared::Ops takes the
// lock's token), except GetCheck and the making of rows ahead (BeginRows and
// PreparedRows::Add), which come before it. The dialog's and the console's implementations
// queue the calls and may wait while their bounded queue is full: intended back-pressure,
// which holds every worker until the GUI thread or the console's writer catches up.

#include <cstddef>
#include <string_view>

#include "protocol/PackageRecord.h"

// Control identifiers of the main dialog.
inline constexpr int IDC_EDIT_PORT = 1000;
inline constexpr int IDC_CHECK_RESPONSE = 1001;
inline constexpr int IDC_BUTTON_SERVER = 1003;
inline constexpr int IDC_LIST_PACKAGES = 1004;
inline constexpr int IDC_STATIC_INTERVAL = 1005;
inline constexpr int IDC_STATIC_STATUS = 1006;

// The package table's rows at most.
inline constexpr int kMaxPackageRows = 251;

// What one receive may bring from one client in one pass, unless the window's operations
// take more (WindowOps::ReceiveSize).
inline constexpr int kDefaultReceiveSize = 16384;

// How a package row enters the table of at most 251 rows: always appended at the end.
struct PackageRowPlace {
    bool bDropOldest = false;  // the cap: row 0 is deleted first
    bool bFirstRow = false;    // the run's first row: the scroll step is measured from it
};

// One receive's rows made ready on the worker's own thread before the run's lock: everything
// but their place in the order, which each row is given under the lock.
class PreparedRows {
public:
    virtual ~PreparedRows() = default;
    // Off the lock, in the receive's order: the record without its Index, arrival and
    // interval. Its bytes are copied before the call returns.
    virtual void Add(const PackageRecord& record) = 0;
    // The header and kept data of row `nRow` as added, until the set is appended.
    virtual const unsigned char* Bytes(std::size_t nRow) const = 0;
    // Under the lock, row `nRow` of those added: the record with its place in the order.
    virtual void Place(std::size_t nRow, const PackageRecord& record,
                       const PackageRowPlace& place) = 0;
};

// What the server does to the main dialog. The run's threads make these calls one at a time
// (GetCheck excepted, which any of them may call at any time). An implementation carries the
// calls out on the GUI thread in the order they were made; the caller does not wait for them
// to be done, except that it may be held back while a bounded queue of them is full.
class WindowOps {
public:
    virtual ~WindowOps() = default;

    // Text of a label: IDC_STATIC_STATUS, or IDC_STATIC_INTERVAL outside of package rows.
    virtual void SetWindowText(int nId, std::wstring_view text) = 0;

    // One package row: the optional deletion of row 0, the row appended with its eight cells
    // (each column widened to its text first) and one scroll step; the interval label then
    // shows the record's interval. The record's bytes are copied before the call returns.
    virtual void AppendPackageRow(const PackageRecord& record, const PackageRowPlace& place) = 0;

    // A receive's rows may be made ready off the run's lock: a set to add its `nRows` rows
    // of about `nBytes` bytes to, or nullptr, and they go one by one through
    // AppendPackageRow. Any thread, before the lock; may wait while the sets in use hold too
    // much (the same back-pressure as a full queue).
    virtual PreparedRows* BeginRows(std::size_t /*nRows*/, std::size_t /*nBytes*/)
    {
        return nullptr;
    }
    // Under the lock: the set's rows, each placed, go on as AppendPackageRow's would, and
    // the set is the implementation's again.
    virtual void AppendRows(PreparedRows& /*rows*/) {}

    // The rows of one receive have all been appended; an implementation that gathers them
    // hands them on now.
    virtual void EndOfPackages() {}
    // The most bytes one receive takes from one client, so the most rows between two
    // EndOfPackages. Any thread, at any time.
    virtual int ReceiveSize() const { return kDefaultReceiveSize; }

    // How many clients are connected, after every accept and close.
    virtual void SetClientCount(int nClients) = 0;

    // Check state of a check box (1 = checked), read without waiting for the GUI thread.
    virtual int GetCheck(int nId) = 0;

    // The worker has ended; delivered after every call made before it.
    virtual void PostServerStopped() = 0;
};
