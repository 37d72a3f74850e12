#pragma once

#include <string>

#include "platform/LockedFile.h"
#include "session/SessionBatchTable.h"
#include "session/SqliteDb.h"

struct SessionBatch;
struct SessionEvent;

// The writer thread's side of the session file: one connection and its prepared
// statements, one transaction per batch.
class SessionWriter {
public:
    // Creates `path` with the schema, holding the file locked until Close(): an earlier session
    // of that name and its journal are replaced, another regular file is emptied, anything
    // else is refused. False with the reason in LastError().
    bool Create(const std::string& path);
    bool Write(const SessionBatch& batch);
    // After every other connection of this process to the file (the lock's rule).
    void Close();
    bool IsOpen() const { return m_db.IsOpen(); }
    std::string LastError() const { return m_error.empty() ? m_db.LastError() : m_error; }

private:
    bool Claim(const std::string& path);
    bool Prepare();
    void WriteEvent(const SessionBatch& batch, const SessionEvent& ev);
    void WriteClosed(const SessionBatch& batch, const SessionEvent& ev);
    bool Run(SqliteStatement& stmt);

    LockedFile m_file;
    SqliteDb m_db;
    std::string m_error;
    SessionBatchTable m_batchTable;
    SqliteStatement m_insertPackages;
    SqliteStatement m_insertConnection;
    SqliteStatement m_updateConnection;
    SqliteStatement m_insertGap;
    SqliteStatement m_insertRun;
    SqliteStatement m_updateRun;
    bool m_bFailed = false;
};
