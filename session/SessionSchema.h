#pragma once

// Threads: whichever thread opens the file (the store's Start); no lock.

class SqliteDb;

// Creates the session's tables, indexes and the `rows` view in an empty file, with the
// journal in WAL mode so that a reader runs beside the writer. Returns false with the reason
// in db.LastError().
bool CreateSessionSchema(SqliteDb& db);
