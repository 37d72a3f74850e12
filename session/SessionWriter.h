#pragma once

// Threads: the store's writer thread only; no lock of the run's.

#include <string>

#include "session/SessionBatchTable.h"
#include "session/SqliteDb.h"

struct SessionBatch;
struct SessionEvent;

// The writer thread's side of the session file: one connection and its prepared
// statements, one transaction per batch.
class SessionWriter {
public:
    // Creates `path` with the schema; false with the reason in LastError().
    bool Create(const std::string& path);
    bool Write(const SessionBatch& batch);
    void Close() { m_db.Close(); }
    bool IsOpen() const { return m_db.IsOpen(); }
    std::string LastError() const { return m_db.LastError(); }

private:
    bool Prepare();
    void WriteEvent(const SessionBatch& batch, const SessionEvent& ev);
    void WriteClosed(const SessionBatch& batch, const SessionEvent& ev);
    void AddOpenCounts(const SessionBatch& batch);
    bool Run(SqliteStatement& stmt);

    SqliteDb m_db;
    SessionBatchTable m_batchTable;
    SqliteStatement m_insertPackages;
    SqliteStatement m_insertConnection;
    SqliteStatement m_updateConnection;
    SqliteStatement m_addCounts;
    SqliteStatement m_insertGap;
    SqliteStatement m_insertRun;
    SqliteStatement m_updateRun;
    bool m_bFailed = false;
};
