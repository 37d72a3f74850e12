// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: filled by one worker before the run's lock and placed by it under the lock; then
// the console writer's alone, on its thread, until the writer gives it back.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/WindowOps.h"

// A receive's TSV rows, made on the worker's thread: each row's line without its Index, with
// room left before it. Under the run's lock each row only takes its Index and interval; the
// writer thread then writes the Index into the room and the interval lines, and writes the
// lines out from where they stand.
class CConsoleRowSet final : public PreparedRows {
public:
    void Clear();
    void Add(const PackageRecord& record) override;
    const unsigned char* Bytes(std::size_t nRow) const override;
    void Place(std::size_t nRow, const PackageRecord& record, const PackageRowPlace& place) override;

    std::size_t Rows() const { return m_rows.size(); }
    // On the writer's thread, once every row has its place.
    void Finish();
    // After Finish: row `nRow`'s interval line and its row line, each with its line break;
    // all the interval lines, one after the other.
    std::string_view IntervalLine(std::size_t nRow) const;
    std::string_view RowLine(std::size_t nRow) const;
    std::string_view IntervalLines() const { return m_intervals; }

private:
    struct Row {
        std::size_t nBytes;  // where its header and kept data begin in m_bytes
        std::size_t nTail;   // where its line after the Index begins in m_text
        std::size_t nEnd;    // after its line break
        std::size_t nLine = 0;  // where its line begins, once the Index is written
        std::size_t nIntervalEnd = 0;
        int nIndex = 0;
        int nIntervalMs = 0;
    };

    std::string m_text;
    std::vector<unsigned char> m_bytes;
    std::vector<Row> m_rows;
    std::string m_intervals;
};
