#pragma once

// Threads: the GUI thread (the History window), on a connection of its own. No lock.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/PackageHeader.h"
#include "protocol/PackageRecord.h"
#include "session/SqliteDb.h"

struct SessionFilter;

// One kept package as the History window shows it.
struct HistoryRow {
    std::int64_t nSeq = 0;
    std::uint64_t nConnection = 0;
    std::string sender;  // "127.0.0.1:45174", "" when the connection is not in the file
    std::int64_t nArrivalUs = 0;
    int nRowIndex = 0;
    // The header as it came (the tag's 16 bytes among it) and the kept data.
    std::vector<unsigned char> bytes;

    PackageHeader Header() const { return DecodePackageHeader(bytes.data()); }
    // Valid as long as this row is and is not changed.
    PackageRecord Record() const;
};

// Binds the filter's values to its `?`s, the first of which is parameter `nFirst`.
void BindFilterValues(SqliteStatement& stmt, const SessionFilter& filter, int nFirst);

// Reads a session file through a connection of its own, read-only, beside the writer (the
// file is in WAL mode, so neither waits for the other). Every value from outside is bound.
class SessionReader {
public:
    bool Open(const std::string& path);
    const std::string& Path() const { return m_path; }
    std::string LastError() const { return m_db.LastError(); }
    // For further queries on this connection (the graph's counts).
    SqliteDb& Db() { return m_db; }

    // The newest seq; seq runs 1, 2, 3 ... so this is also how many packages were kept.
    std::int64_t LastSeq();
    // Packages received but not kept (the sum over `gaps`).
    std::int64_t NotKept();
    // The first run's start, else the first connection's; 0 when the file has neither.
    std::int64_t StartUs();

    // Appends the seqs of the packages after `nAfterSeq` that `filter` lets through, in
    // order. False with the reason in LastError().
    bool MatchingSeqs(const SessionFilter& filter, std::int64_t nAfterSeq,
                      std::vector<std::int64_t>& seqs);
    // The rows with seq from nFirst to nLast, in order (appended).
    bool RowsInRange(std::int64_t nFirst, std::int64_t nLast, std::vector<HistoryRow>& rows);
    bool RowBySeq(std::int64_t nSeq, HistoryRow& row);

private:
    std::int64_t SingleNumber(const char* pszSql);
    void ReadRow(const SqliteStatement& stmt, HistoryRow& row) const;

    SqliteDb m_db;
    std::string m_path;
    SqliteStatement m_range;
    SqliteStatement m_bySeq;
};
