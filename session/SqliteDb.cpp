// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/SqliteDb.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>

namespace {

// Counting every allocation takes a global lock in each of them; nothing here reads the counts.
void ConfigureOnce()
{
    static std::once_flag once;
    // sqlite3_config is refused once the library is initialised and must not run beside other
    // SQLite calls, so it goes once, ahead of the first open.
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

bool SqliteDb::Open(const std::string& path, bool bCreate)
{
    Close();
    ConfigureOnce();
    const int nFlags = bCreate ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    const int nResult = sqlite3_open_v2(path.c_str(), &m_pDb, nFlags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (nResult == SQLITE_OK)
        return true;
    // A failed open usually still yields a handle: it holds the reason, so it is read before Close
    // releases it. The handle is null only when memory ran out.
    TakeError();
    Close();
    return false;
}

void SqliteDb::Close()
{
    if (m_pDb != nullptr)
        sqlite3_close_v2(m_pDb);
    m_pDb = nullptr;
}

bool SqliteDb::Exec(const char* pszSql)
{
    if (sqlite3_exec(m_pDb, pszSql, nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    TakeError();
    return false;
}

// "unable to open database file" says less than the errno that caused it.
void SqliteDb::TakeError()
{
    if (m_pDb == nullptr) {
        m_lastError = "out of memory";
        return;
    }
    const int nSystemError = sqlite3_system_errno(m_pDb);
    m_lastError = nSystemError != 0 ? std::strerror(nSystemError) : sqlite3_errmsg(m_pDb);
}

SqliteStatement::~SqliteStatement()
{
    sqlite3_finalize(m_pStmt);
}

bool SqliteStatement::Prepare(SqliteDb& db, const char* pszSql)
{
    // Finalising null does nothing, so a first Prepare and a repeated one take the same path.
    sqlite3_finalize(m_pStmt);
    m_pStmt = nullptr;
    m_pDb = &db;
    // On failure SQLite leaves m_pStmt null, so IsValid() is false as well.
    m_bFailed = sqlite3_prepare_v2(db.Handle(), pszSql, -1, &m_pStmt, nullptr) != SQLITE_OK;
    if (m_bFailed)
        db.TakeError();
    return !m_bFailed;
}

void SqliteStatement::Bind(int nParam, std::int64_t value)
{
    sqlite3_bind_int64(m_pStmt, nParam, value);
}

void SqliteStatement::Bind(int nParam, const void* pBytes, std::size_t nSize)
{
    // An empty blob stays a blob, not NULL.
    static const unsigned char kNone = 0;
    // SQLite binds NULL for a null pointer whatever the size, hence the stand-by address; with
    // size 0 its byte is not read. SQLITE_TRANSIENT copies the bytes before the call returns.
    sqlite3_bind_blob64(m_pStmt, nParam, nSize > 0 ? pBytes : &kNone, nSize, SQLITE_TRANSIENT);
}

void SqliteStatement::BindStatic(int nParam, const void* pBytes, std::size_t nSize)
{
    // Static storage, since SQLite keeps this address after the function returns.
    static const unsigned char kNone = 0;
    sqlite3_bind_blob64(m_pStmt, nParam, nSize > 0 ? pBytes : &kNone, nSize, SQLITE_STATIC);
}

void SqliteStatement::BindText(int nParam, std::string_view text)
{
    // A default-constructed view has null data and so binds NULL, while "" binds empty text.
    sqlite3_bind_text64(m_pStmt, nParam, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void SqliteStatement::BindPointer(int nParam, const void* pValue, const char* pszType)
{
    // With no destructor given, SQLite never frees the value. It keeps pszType by address, so that
    // should be a string literal.
    sqlite3_bind_pointer(m_pStmt, nParam, const_cast<void*>(pValue), pszType, nullptr);
}

void SqliteStatement::BindNull(int nParam)
{
    sqlite3_bind_null(m_pStmt, nParam);
}

bool SqliteStatement::Step()
{
    const int nResult = sqlite3_step(m_pStmt);
    if (nResult == SQLITE_ROW)
        return true;
    if (nResult != SQLITE_DONE) {
        m_bFailed = true;
        // Taken at once, because the next call on the connection may replace the error.
        m_pDb->TakeError();
    }
    return false;
}

void SqliteStatement::Reset()
{
    // The bound values survive a reset. Its result only repeats the last step's error, so callers
    // check Failed() before coming here.
    sqlite3_reset(m_pStmt);
    m_bFailed = false;
}

std::int64_t SqliteStatement::Int(int nColumn) const
{
    return sqlite3_column_int64(m_pStmt, nColumn);
}

double SqliteStatement::Real(int nColumn) const
{
    return sqlite3_column_double(m_pStmt, nColumn);
}

bool SqliteStatement::IsNull(int nColumn) const
{
    return sqlite3_column_type(m_pStmt, nColumn) == SQLITE_NULL;
}

std::string_view SqliteStatement::Text(int nColumn) const
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_pStmt, nColumn));
    // The size is asked for after the text, so that it counts the UTF-8 form. The view points into
    // SQLite's memory and ends with the next Step or Reset.
    return p == nullptr ? std::string_view() : std::string_view(p, sqlite3_column_bytes(m_pStmt, nColumn));
}

std::string_view SqliteStatement::Blob(int nColumn) const
{
    const auto* p = static_cast<const char*>(sqlite3_column_blob(m_pStmt, nColumn));
    // An empty blob also comes back as a null pointer; only IsNull tells it from NULL.
    return p == nullptr ? std::string_view() : std::string_view(p, sqlite3_column_bytes(m_pStmt, nColumn));
}
