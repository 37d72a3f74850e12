// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/SessionSchema.h"

#include "session/SqliteDb.h"

#include <initializer_list>
#include <string_view>

namespace {

// The names are what users query with the sqlite3 tool; they stay as they are. New columns of
// the view go at its end, so that a query by position still finds the old ones.
constexpr const char* kSchema = R"sql(
CREATE TABLE packages(seq INTEGER PRIMARY KEY, connection INTEGER, row_index INTEGER,
                      arrival_us INTEGER, type INTEGER, tag BLOB, total INTEGER,
                      current INTEGER, data_length INTEGER, data BLOB,
                      check_result TEXT, missing INTEGER);
CREATE TABLE connections(connection INTEGER PRIMARY KEY, sender TEXT, opened_us INTEGER,
                         closed_us INTEGER, packages INTEGER, bytes_in INTEGER,
                         bytes_out INTEGER, unfinished BLOB, close_reason TEXT,
                         gaps INTEGER, missing INTEGER, repeats INTEGER);
CREATE TABLE gaps(after_seq INTEGER, packages INTEGER, reason TEXT);
CREATE TABLE transfers(connection INTEGER, type INTEGER, tag BLOB, total INTEGER,
                       first_seq INTEGER PRIMARY KEY, last_seq INTEGER, received INTEGER,
                       complete INTEGER);
CREATE TABLE runs(run INTEGER PRIMARY KEY, port INTEGER, started_us INTEGER, stopped_us INTEGER);
CREATE TABLE layouts(json TEXT, from_us INTEGER);
CREATE INDEX packages_by_connection ON packages(connection);
CREATE INDEX packages_by_tag ON packages(tag);
CREATE INDEX connections_by_sender ON connections(sender);
CREATE VIEW rows AS
SELECT p.seq, p.connection, c.sender,
       strftime('%Y-%m-%dT%H:%M:%f', p.arrival_us / 1000000.0, 'unixepoch', 'localtime') AS time,
       p.row_index AS "index", p.type, 24 + p.data_length AS total_length,
       CAST(substr(p.tag, 1, instr(p.tag || x'00', x'00') - 1) AS TEXT) AS tag,
       p.total, p.current, p.data_length, hex(p.data) AS data,
       p.row_index,
       CAST(substr(p.tag, 1, min(15, instr(p.tag || x'00', x'00') - 1)) AS TEXT) AS tag_text
FROM packages p LEFT JOIN connections c ON c.connection = p.connection;
)sql";

}  // namespace

bool CreateSessionSchema(SqliteDb& db)
{
    // Larger pages: fewer tree levels and page writes per row of up to 1000 data bytes
    // (measured: 1000-byte rows went from about 40 000 to 65 000 per second).
    return db.Exec("PRAGMA page_size=16384") && db.Exec("PRAGMA journal_mode=WAL") && db.Exec("PRAGMA synchronous=NORMAL") &&
           db.Exec("BEGIN") && db.Exec(kSchema) && db.Exec("COMMIT");
}

namespace {

struct NeededColumn {
    const char* pszName;
    const char* pszType;
};

struct NeededTable {
    const char* pszName;
    std::initializer_list<NeededColumn> columns;
};

const NeededTable kNeededTables[] = {
    {"packages", {{"seq", "INTEGER"}, {"connection", "INTEGER"}, {"row_index", "INTEGER"},
                  {"arrival_us", "INTEGER"}, {"type", "INTEGER"}, {"tag", "BLOB"},
                  {"total", "INTEGER"}, {"current", "INTEGER"}, {"data_length", "INTEGER"},
                  {"data", "BLOB"}}},
    {"connections", {{"connection", "INTEGER"}, {"sender", "TEXT"}, {"opened_us", "INTEGER"}}},
    {"gaps", {{"after_seq", "INTEGER"}, {"packages", "INTEGER"}}},
    {"runs", {{"started_us", "INTEGER"}}},
};

// A view or a virtual table could run anything at every read.
bool IsPlainTable(SqliteDb& db, const char* pszName)
{
    SqliteStatement stmt(db, "SELECT type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' "
                             "FROM sqlite_schema WHERE name = ?");
    stmt.BindText(1, pszName);
    return stmt.IsValid() && stmt.Step() && stmt.Int(0) == 1;
}

bool HasColumn(SqliteDb& db, const NeededTable& table, const NeededColumn& column)
{
    // hidden 0: neither generated nor a virtual table's hidden column.
    SqliteStatement stmt(db, "SELECT upper(type), pk, hidden FROM pragma_table_xinfo(?) WHERE name = ?");
    stmt.BindText(1, table.pszName);
    stmt.BindText(2, column.pszName);
    if (!stmt.IsValid() || !stmt.Step() || stmt.Text(0) != column.pszType || stmt.Int(2) != 0)
        return false;
    // The keys a page of rows is read by: each row a look-up, however large the file.
    const bool bKey = std::string_view(column.pszName) == "seq" ||
                      (std::string_view(table.pszName) == "connections" &&
                       std::string_view(column.pszName) == "connection");
    return !bKey || stmt.Int(1) == 1;
}

}  // namespace

bool HasSessionSchema(SqliteDb& db)
{
    for (const NeededTable& table : kNeededTables) {
        if (!IsPlainTable(db, table.pszName))
            return false;
        for (const NeededColumn& column : table.columns) {
            if (!HasColumn(db, table, column))
                return false;
        }
    }
    return true;
}
