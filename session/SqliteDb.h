// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: one connection belongs to one thread at a time; no lock of its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

// A connection to one SQLite file, closed with the object.
class SqliteDb {
public:
    SqliteDb() = default;
    ~SqliteDb() { Close(); }
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    // Opens `path`, creating it with `bCreate`, else read-only. Returns false with the reason
    // in LastError(): the system's text when a system call failed, else SQLite's.
    bool Open(const std::string& path, bool bCreate);
    void Close();
    bool IsOpen() const { return m_pDb != nullptr; }
    sqlite3* Handle() const { return m_pDb; }

    // Runs statements that bind nothing (schema, pragmas, transactions).
    bool Exec(const char* pszSql);
    std::string LastError() const { return m_lastError; }
    // Takes SQLite's (or the system's) reason for the last failure on this connection.
    void TakeError();

private:
    sqlite3* m_pDb = nullptr;
    std::string m_lastError;
};

// One prepared statement; every value from outside goes in through Bind.
class SqliteStatement {
public:
    SqliteStatement() = default;
    SqliteStatement(SqliteDb& db, const char* pszSql) { Prepare(db, pszSql); }
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    bool Prepare(SqliteDb& db, const char* pszSql);
    bool IsValid() const { return m_pStmt != nullptr; }

    // Parameters count from 1.
    void Bind(int nParam, std::int64_t value);
    void Bind(int nParam, const void* pBytes, std::size_t nSize);  // a blob
    // A blob that stays where it is until the statement has been stepped and reset.
    void BindStatic(int nParam, const void* pBytes, std::size_t nSize);
    void BindText(int nParam, std::string_view text);
    void BindNull(int nParam);
    // A pointer that only a function registered on the connection can read, by `pszType`.
    void BindPointer(int nParam, const void* pValue, const char* pszType);

    // True while a row is there; false at the end or on an error (then Failed()).
    bool Step();
    bool Failed() const { return m_bFailed; }
    // Ready to bind and step again.
    void Reset();

    std::int64_t Int(int nColumn) const;
    double Real(int nColumn) const;
    bool IsNull(int nColumn) const;
    std::string_view Text(int nColumn) const;
    std::string_view Blob(int nColumn) const;

private:
    sqlite3_stmt* m_pStmt = nullptr;
    SqliteDb* m_pDb = nullptr;
    bool m_bFailed = false;
};
