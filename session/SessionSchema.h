// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: whichever thread opens the file (the store's Start); no lock.

class SqliteDb;

// Creates the session's tables, indexes and the `rows` view in an empty file, with the
// journal in WAL mode so that a reader runs beside the writer. Returns false with the reason
// in db.LastError().
bool CreateSessionSchema(SqliteDb& db);

// True when the file's tables hold what a reader of sessions asks of them: `packages`,
// `connections`, `gaps` and `runs` are plain tables with (at least) the columns it reads, of
// their types, none of them computed, and `packages.seq` and `connections.connection` are
// their tables' keys. Columns and tables a later
// version adds are allowed.
bool HasSessionSchema(SqliteDb& db);
