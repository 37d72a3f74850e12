// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "session/SqliteDb.h"

// Reads a session file as a user's sqlite3 would: one number from one query.
inline std::int64_t SessionNumber(const std::string& path, const char* pszSql)
{
    SqliteDb db;
    if (!db.Open(path, false))
        return -1;
    SqliteStatement stmt(db, pszSql);
    return stmt.IsValid() && stmt.Step() ? stmt.Int(0) : -1;
}

inline std::string SessionText(const std::string& path, const char* pszSql)
{
    SqliteDb db;
    if (!db.Open(path, false))
        return "(no file)";
    SqliteStatement stmt(db, pszSql);
    return stmt.IsValid() && stmt.Step() ? std::string(stmt.Text(0)) : "(no row)";
}

// Waits, bounded, until the query gives `nWanted` (the writer commits every ~0.2 s).
inline bool WaitForSessionNumber(const std::string& path, const char* pszSql, std::int64_t nWanted,
                                 std::chrono::seconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (SessionNumber(path, pszSql) == nWanted)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
