// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/SwapQueue.h"
#include "protocol/PackageRecord.h"
#include "protocol/RowTexts.h"
#include "server/WindowOps.h"

// How a package row scrolls the table once it is in.
enum class RowScroll { None, OneRow, MeasureStepThenOneRow };

// One window operation of the worker, a whole package row, or a receive's rows made ready
// before the run's lock, carried to the GUI thread. Its bytes (a label's UTF-16 text, or a
// package's header and kept data) stay in the batch's byte store until the GUI thread has
// applied it; a set's rows keep theirs in the set's own batch.
struct QueuedWindowOp {
    enum class Kind { SetWindowText, PackageRow, RowSet, ClientCount, ServerStopped };
    Kind kind = Kind::ServerStopped;
    int nId = 0;       // SetWindowText: the label; RowSet: the set's number
    int nClients = 0;  // ClientCount
    // PackageRow: the record without its bytes, where it goes, and the measured widths of
    // its eight cell texts.
    int nPackageIndex = 0;
    PackageSender sender;
    std::uint64_t nConnection = 0;
    std::uint64_t nConnectionPackage = 0;
    std::int64_t nArrivalMs = 0;
    int nIntervalMs = 0;
    PackageRowPlace place;
    RowScroll scroll = RowScroll::None;
    std::array<int, kColumnCount> widths{};
    std::size_t nByteBegin = 0;  // in WindowOpBatch::bytes
    std::size_t nBytes = 0;
};

using WindowOpBatch = SwapBatch<QueuedWindowOp>;
// Window operations from the worker to the GUI thread. The GUI thread never waits in it: a
// push that begins a batch tells it through a descriptor.
using WindowOpQueue = SwapQueue<QueuedWindowOp>;
