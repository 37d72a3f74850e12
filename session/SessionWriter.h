// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: the store's writer thread only; no lock of the run's.

#include <cstdint>
#include <string>

#include "platform/LockedFile.h"
#include "session/SessionBatchTable.h"
#include "session/SessionTransfers.h"
#include "session/SessionQueue.h"
#include "session/SqliteDb.h"

// The writer thread's side of the session file: one connection and its prepared
// statements, one transaction per batch.
class SessionWriter {
public:
    // Creates `path` with the schema, holding the file locked until Close(): an earlier session
    // of that name and its journal are replaced, another regular file is emptied, anything
    // else is refused. False with the reason in LastError().
    bool Create(const std::string& path);
    // False when the batch could not be written (then Failure() says why); the next Write
    // tries again.
    bool Write(const SessionBatch& batch);
    // True while packages are lost, not yet told in `gaps`, or events held for the file.
    bool HasHeld() const { return m_nLostUntold > 0 || !m_held.events.empty(); }
    // The reason the last write failed, "" once one has succeeded.
    const std::string& Failure() const { return m_failure; }
    // True once the file has been deleted: what is written goes into a file no one can open.
    bool FileDeleted() const { return m_file.IsUnlinked(); }
    // Packages lost to failed writes so far.
    std::uint64_t Lost() const { return m_nLost; }
    // After every other connection of this process to the file (the lock's rule).
    void Close();
    bool IsOpen() const { return m_db.IsOpen(); }
    std::string LastError() const { return m_error.empty() ? m_db.LastError() : m_error; }

private:
    bool Claim(const std::string& path);
    bool Prepare();
    void WriteBatch(const SessionBatch& batch);
    void WriteHeld();
    void WriteGap(SqliteStatement& stmt, std::int64_t nAfterSeq, std::uint64_t nPackages);
    void Lose(const SessionBatch& batch);
    void WriteEvent(const SessionBatch& batch, const SessionEvent& ev);
    void WriteClosed(const SessionBatch& batch, const SessionEvent& ev);
    void AddOpenCounts(const SessionBatch& batch);
    bool Run(SqliteStatement& stmt);

    LockedFile m_file;
    SqliteDb m_db;
    std::string m_error;
    SessionBatchTable m_batchTable;
    SessionTransfers m_transfers;
    SqliteStatement m_insertPackages;
    SqliteStatement m_insertConnection;
    SqliteStatement m_updateConnection;
    SqliteStatement m_addCounts;
    SqliteStatement m_insertGap;
    SqliteStatement m_insertLostGap;
    SqliteStatement m_insertRun;
    SqliteStatement m_updateRun;
    SqliteStatement m_insertLayouts;
    bool m_bFailed = false;

    // While writes fail: connections and runs come at a person's pace, this many is plenty.
    static constexpr std::size_t kMaxHeldEvents = 65536;
    std::string m_failure;
    SessionBatch m_held;               // events of lost batches
    std::int64_t m_nSeqShift = 0;      // packages lost so far: queue seq less this is file seq
    std::int64_t m_nKeptSeq = 0;       // the newest seq in the file
    std::uint64_t m_nLostUntold = 0;
    std::uint64_t m_nLost = 0;
};
