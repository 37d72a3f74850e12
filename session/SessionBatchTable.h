// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: the store's writer thread only, on the writer's connection. No lock.

#include <cstdint>
#include <vector>

struct sqlite3;
struct SessionBatch;
struct SessionEvent;

// The packages of one batch as a table the writer's connection can select from
// (`session_batch`, columns as in `packages`), so that a whole batch goes in with one
// INSERT ... SELECT: stepping one statement per package cost as much as the inserts.
class SessionBatchTable {
public:
    // Makes `session_batch` known to `pDb`; it lists what Set gave it.
    bool Register(sqlite3* pDb);
    // The batch stays where it is until the insert from it has been stepped. Its seqs are
    // given less `nSeqShift`, the packages lost before it.
    void Set(const SessionBatch& batch, std::int64_t nSeqShift = 0);
    bool IsEmpty() const { return m_packages.empty(); }

    const SessionBatch* m_pBatch = nullptr;
    std::int64_t m_nSeqShift = 0;
    std::vector<const SessionEvent*> m_packages;
};
