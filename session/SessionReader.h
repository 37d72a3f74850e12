// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: the GUI thread (the History window), on a connection of its own. No lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/PackageCheck.h"
#include "protocol/PackageHeader.h"
#include "protocol/PackageRecord.h"
#include "session/SessionLayouts.h"
#include "session/SqliteDb.h"

struct SessionFilter;

// A transfer as `transfers` holds it: packages first_seq to last_seq of its stream.
struct HistoryTransfer {
    std::int64_t nFirstSeq = 0;
    std::int64_t nLastSeq = 0;
    std::uint16_t total = 0;
    std::uint32_t nReceived = 0;
    bool bComplete = false;
};

// One kept package as the History window shows it.
struct HistoryRow {
    std::int64_t nSeq = 0;
    std::uint64_t nConnection = 0;
    std::string sender;  // "127.0.0.1:45174", "" when the connection is not in the file
    std::int64_t nArrivalUs = 0;
    int nRowIndex = 0;
    CheckResult check = CheckResult::None;  // None in a file from before the checks
    std::uint32_t nMissing = 0;
    // The header as it came (the tag's 16 bytes among it) and the kept data.
    std::vector<unsigned char> bytes;
    // The layouts in effect when it came, or null.
    std::shared_ptr<const PackageLayouts> layouts;

    PackageHeader Header() const { return DecodePackageHeader(bytes.data()); }
    // Valid as long as this row is and is not changed.
    PackageRecord Record() const;
    // "temp=21.5 C state=on", "" without a layout for it.
    std::string ValuesText() const;
};

// How many packages are kept after a seq, and the newest seq among them.
struct KeptSpan {
    std::int64_t nCount = 0;
    std::int64_t nLastSeq = 0;
};

// Reads a session file through a connection of its own, read-only, beside the writer (the
// file is in WAL mode, so neither waits for the other). Every value from outside is bound.
//
// The file may be anyone's: it is opened in defensive mode with its schema untrusted, it
// must have the tables of a session (no views in their place), no value read may pass
// kMaxValueBytes, and every query ends once it has run for longer than the query bound.
class SessionReader {
public:
    static constexpr int kMaxValueBytes = 1 << 20;
    static constexpr std::chrono::milliseconds kQueryBound{5000};
    // The reason given for a file that fails those checks.
    static constexpr const char* kNotASession = "this file is not a session Tolvane can show";

    SessionReader();
    ~SessionReader();
    SessionReader(const SessionReader&) = delete;
    SessionReader& operator=(const SessionReader&) = delete;

    bool Open(const std::string& path);
    void Close() { m_db.Close(); }
    // Ends the query running on another thread; safe from any thread while open.
    void Interrupt();
    const std::string& Path() const { return m_path; }
    std::string LastError() const;
    void SetQueryBound(std::chrono::milliseconds bound) { m_queryBound = bound; }
    // For a query of the caller's own on this connection (the graph's counts): starts the
    // query bound anew and readies the field function for `pFilter`'s field terms.
    SqliteDb& BeginQuery(const SessionFilter* pFilter = nullptr);
    // Binds the filter's values to its `?`s, the first of which is parameter `nFirst`.
    static void BindFilter(SqliteStatement& stmt, const SessionFilter& filter, int nFirst);

    // The newest seq; in a session seq runs 1, 2, 3 ...
    std::int64_t LastSeq();
    // The packages kept with a seq above `nAfterSeq` (nLastSeq stays nAfterSeq when none).
    bool KeptAfter(std::int64_t nAfterSeq, KeptSpan& span);
    // Packages received but not kept (the sum over `gaps`).
    std::int64_t NotKept();
    // The first run's start, else the first connection's; 0 when the file has neither.
    std::int64_t StartUs();

    // Reads the session's layouts again when they have changed.
    void ReloadLayouts() { m_layouts.Load(m_db); }
    const SessionLayouts& Layouts() const { return m_layouts; }

    // Appends the seqs of the packages after `nAfterSeq` that `filter` lets through, in
    // order. False with the reason in LastError().
    bool MatchingSeqs(const SessionFilter& filter, std::int64_t nAfterSeq,
                      std::vector<std::int64_t>& seqs);
    // The rows with seq from nFirst to nLast, in order (appended).
    bool RowsInRange(std::int64_t nFirst, std::int64_t nLast, std::vector<HistoryRow>& rows);
    bool RowBySeq(std::int64_t nSeq, HistoryRow& row);

    // The transfer package `nSeq` belongs to; false when it belongs to none.
    bool TransferOf(std::int64_t nSeq, HistoryTransfer& transfer);
    // The data bytes of the transfer's packages in order; `bCut` when a package kept only
    // part of its data. False with the reason in LastError().
    bool TransferData(std::int64_t nSeq, const HistoryTransfer& transfer,
                      std::vector<unsigned char>& data, bool& bCut);

private:
    bool ShowOlderFileAsNewer();
    bool HasPlainColumn(const char* pszTable, const char* pszColumn, const char* pszType);
    static int OnProgress(void* pReader);
    bool Harden();
    void StartQuery();
    std::int64_t SingleNumber(const char* pszSql);
    void ReadRow(const SqliteStatement& stmt, HistoryRow& row) const;

    SqliteDb m_db;
    std::string m_path;
    std::string m_error;
    std::chrono::milliseconds m_queryBound = kQueryBound;
    std::chrono::steady_clock::time_point m_queryEnd;
    bool m_bQueryEnded = false;
    SqliteStatement m_range;
    SqliteStatement m_bySeq;
    SessionLayouts m_layouts;
};
