// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: the run's threads, under the run's lock (RunShared::Appender hands it out only
// against the lock's token); its calls go to the window's operations, which may wait there.

#include "server/WindowOps.h"

// Appends package rows to the package table of one worker run: at most 251 rows, the
// oldest dropped first.
class PackageRowAppender {
public:
    explicit PackageRowAppender(WindowOps& ops) : m_ops(ops) {}

    void Append(const PackageRecord& record);
    // The place of a row of a set made ready beforehand (WindowOps::BeginRows), counted as
    // appended; AppendRows hands the set on once each of its rows has its place.
    PackageRowPlace Place();
    void AppendRows(PreparedRows& rows) { m_ops.AppendRows(rows); }

private:
    WindowOps& m_ops;
    int m_nRows = 0;
};
