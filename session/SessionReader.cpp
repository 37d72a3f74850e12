// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/SessionReader.h"

#include <arpa/inet.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "protocol/LayoutValues.h"
#include "session/SessionFilter.h"
#include "session/SessionSchema.h"

namespace {

// Reads a session file over one SQLite connection and turns its rows back into packages. Open
// readies the file in a fixed order: limits first, then the schema test, then temporary tables and
// views for older files, and last the two prepared row queries and the layouts. The query methods
// restart one shared deadline, m_queryEnd, which a progress handler compares with the clock while
// SQLite works; LastError reports a query ended that way before any other reason. ReadRow takes
// columns by position, so it and this column list must change together.
constexpr const char* kRowColumns =
    "SELECT p.seq, p.connection, c.sender, p.arrival_us, p.row_index, p.type, p.tag, p.total, "
    "p.current, p.data_length, p.data, p.check_result, p.missing FROM packages p "
    "LEFT JOIN connections c ON c.connection = p.connection ";

// Parameters are numbered on from nFirst in the order of filter.values, so the values must stand
// in the same order as the `?`s of filter.where. MatchingSeqs passes 2, since its parameter 1 is
// nAfterSeq.
void BindValues(SqliteStatement& stmt, const SessionFilter& filter, int nFirst)
{
    int nParam = nFirst;
    for (const FilterValue& value : filter.values) {
        switch (value.kind) {
        case FilterValue::Kind::Int: stmt.Bind(nParam++, value.nValue); break;
        case FilterValue::Kind::Blob: stmt.Bind(nParam++, value.bytes.data(), value.bytes.size()); break;
        case FilterValue::Kind::Text: stmt.BindText(nParam++, value.bytes); break;
        // Here nValue is an index into filter.fields, and at() throws when it is out of range.
        // What is bound is the address of the term, so the filter must stay alive and unchanged
        // while the statement is stepped.
        case FilterValue::Kind::Field:
            stmt.BindPointer(nParam++, &filter.fields.at(static_cast<std::size_t>(value.nValue)), kFieldTermType);
            break;
        }
    }
}

PackageSender SenderFromText(const std::string& text)
{
    PackageSender sender;
    if (!ParseSenderText(text, sender))
        sender = PackageSender{};
    return sender;
}

}  // namespace

PackageRecord HistoryRow::Record() const
{
    PackageRecord record;
    record.nPackageIndex = nRowIndex;
    record.nConnection = nConnection;
    record.sender = SenderFromText(sender);
    record.nArrivalUs = nArrivalUs;
    // Whole milliseconds, cut and not rounded: 1999 us gives 1.
    record.nArrivalMs = nArrivalUs / 1000;
    record.pBytes = bytes.data();
    record.check.result = check;
    record.check.nMissing = nMissing;
    return record;
}

SessionReader::SessionReader() = default;
SessionReader::~SessionReader() = default;

std::string HistoryRow::ValuesText() const
{
    const PackageRecord record = Record();
    // The leading :: picks the free function; without it the name would find this member, which
    // takes no arguments.
    return layouts != nullptr ? ::ValuesText(layouts->Match(record), record) : std::string();
}

bool SessionReader::Open(const std::string& path)
{
    m_path = path;
    m_error.clear();
    if (!m_db.Open(path, false))
        return false;
    // The handler that Harden installs compares the clock with m_queryEnd, so the deadline has to
    // be set before the first statement runs under it.
    StartQuery();
    // HasSessionSchema must come before ShowOlderFileAsNewer: its column look-up names no schema,
    // and SQLite would then find the temporary `packages` view before the file's own table.
    if (!Harden() || !HasSessionSchema(m_db) || !ShowOlderFileAsNewer()) {
        m_error = kNotASession;
        m_db.Close();
        return false;
    }
    const std::string range = std::string(kRowColumns) + "WHERE p.seq BETWEEN ? AND ? ORDER BY p.seq";
    const std::string bySeq = std::string(kRowColumns) + "WHERE p.seq = ?";
    // Starts from empty layouts, so that none of a file opened earlier apply to this one. The
    // statements are prepared only now because `packages` in them must resolve to the temporary
    // view when there is one.
    m_layouts = SessionLayouts{};
    if (m_range.Prepare(m_db, range.c_str()) && m_bySeq.Prepare(m_db, bySeq.c_str()) &&
        m_layouts.Register(m_db.Handle())) {
        m_layouts.Load(m_db);
        return true;
    }
    m_db.Close();
    return false;
}

// The check's columns and the transfers as this build writes them, or else none: a file from
// before the checks (or one whose columns are not as this build makes them) gets views of the
// connection's own, temporary, that show its packages unchecked and no transfers, so that
// every query reads both kinds of file alike. The file stays as it is.
bool SessionReader::ShowOlderFileAsNewer()
{
    const bool bChecked = HasPlainColumn("packages", "check_result", "TEXT") &&
                          HasPlainColumn("packages", "missing", "INTEGER");
    // One unfit column is enough for the view to replace both. Its source is spelled main.packages
    // because a plain `packages` would name the view itself.
    if (!bChecked &&
        !m_db.Exec("CREATE TEMP VIEW packages AS SELECT seq, connection, row_index, arrival_us, "
                   "type, tag, total, current, data_length, data, NULL AS check_result, "
                   "0 AS missing FROM main.packages"))
        return false;
    // The first column that does not fit ends the loop with an empty temporary table, which hides
    // the file's own `transfers`; TransferOf then finds nothing.
    for (const char* pszColumn : {"connection", "type", "tag", "total", "first_seq", "last_seq",
                                  "received", "complete"}) {
        if (!HasPlainColumn("transfers", pszColumn, std::string_view(pszColumn) == "tag" ? "BLOB" : "INTEGER"))
            return m_db.Exec("CREATE TEMP TABLE transfers(connection INTEGER, type INTEGER, "
                             "tag BLOB, total INTEGER, first_seq INTEGER PRIMARY KEY, "
                             "last_seq INTEGER, received INTEGER, complete INTEGER)");
    }
    return true;
}

// In the file itself, neither generated nor hidden, of this type.
bool SessionReader::HasPlainColumn(const char* pszTable, const char* pszColumn, const char* pszType)
{
    // Only the file's type is put in upper case, so pszType must be given that way. Both look-ups
    // are tied to `main`, which keeps temporary tables and views out of the answer. A column that
    // does not exist gives no row and so false.
    SqliteStatement stmt(m_db, "SELECT upper(x.type) = ?3 AND x.hidden = 0 AND s.type = 'table' "
                               "AND s.sql NOT LIKE 'CREATE VIRTUAL%' "
                               "FROM main.sqlite_schema s, pragma_table_xinfo(?1, 'main') x "
                               "WHERE s.name = ?1 AND x.name = ?2");
    stmt.BindText(1, pszTable);
    stmt.BindText(2, pszColumn);
    stmt.BindText(3, pszType);
    return stmt.IsValid() && stmt.Step() && stmt.Int(0) == 1;
}

SqliteDb& SessionReader::BeginQuery(const SessionFilter* pFilter)
{
    StartQuery();
    if (pFilter != nullptr && !pFilter->fields.empty())
        m_layouts.LoadSenders(m_db);
    return m_db;
}

void SessionReader::BindFilter(SqliteStatement& stmt, const SessionFilter& filter, int nFirst)
{
    BindValues(stmt, filter, nFirst);
}

void SessionReader::Interrupt()
{
    // With no statement running sqlite3_interrupt does nothing, so a call that comes too late does
    // not end the next query.
    if (m_db.IsOpen())
        sqlite3_interrupt(m_db.Handle());
}

// What the file says of itself (its views, triggers, functions in its schema) is not run.
bool SessionReader::Harden()
{
    sqlite3* pDb = m_db.Handle();
    sqlite3_db_config(pDb, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(pDb, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // A longer string or blob makes the statement fail instead of being loaded; the limit is 1 <<
    // 20, or 1048576 bytes.
    sqlite3_limit(pDb, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
    // SQLite calls the handler about every 1000 of its virtual machine's instructions, so a query
    // can overrun its deadline slightly. It holds `this` as long as the connection is open, so the
    // reader must stay at its address.
    sqlite3_progress_handler(pDb, 1000, OnProgress, this);
    return m_db.Exec("PRAGMA trusted_schema=OFF");
}

int SessionReader::OnProgress(void* pReader)
{
    auto* pThis = static_cast<SessionReader*>(pReader);
    if (std::chrono::steady_clock::now() < pThis->m_queryEnd)
        return 0;
    // The flag tells a query that ran out of time from one ended by Interrupt(); the non-zero
    // return makes SQLite stop the statement.
    pThis->m_bQueryEnded = true;
    return 1;
}

// The deadline is a point in time, not a budget for each statement: with a bound of 5000 ms, a
// query started at 10 s is stopped after 15 s. Without a fresh start, time passed since the last
// query would count against the next.
void SessionReader::StartQuery()
{
    m_queryEnd = std::chrono::steady_clock::now() + m_queryBound;
    m_bQueryEnded = false;
}

std::string SessionReader::LastError() const
{
    if (m_bQueryEnded)
        return kNotASession;
    return m_error.empty() ? m_db.LastError() : m_error;
}

// A failure and a true 0 look the same to the caller.
std::int64_t SessionReader::SingleNumber(const char* pszSql)
{
    StartQuery();
    SqliteStatement stmt(m_db, pszSql);
    return stmt.IsValid() && stmt.Step() ? stmt.Int(0) : 0;
}

std::int64_t SessionReader::LastSeq()
{
    return SingleNumber("SELECT coalesce(max(seq), 0) FROM packages");
}

bool SessionReader::KeptAfter(std::int64_t nAfterSeq, KeptSpan& span)
{
    StartQuery();
    // An aggregate without GROUP BY gives one row even for no packages, so a Step without a row is
    // a failure. After seq 40, kept seqs 41 to 45 give 5 and 45; none give 0 and 40.
    SqliteStatement stmt(m_db, "SELECT count(*), coalesce(max(seq), ?1) FROM packages WHERE seq > ?1");
    if (!stmt.IsValid())
        return false;
    stmt.Bind(1, nAfterSeq);
    if (!stmt.Step())
        return false;
    span.nCount = stmt.Int(0);
    span.nLastSeq = stmt.Int(1);
    return true;
}

std::int64_t SessionReader::NotKept()
{
    return SingleNumber("SELECT coalesce(sum(packages), 0) FROM gaps");
}

std::int64_t SessionReader::StartUs()
{
    return SingleNumber("SELECT coalesce((SELECT min(started_us) FROM runs), "
                        "(SELECT min(opened_us) FROM connections), 0)");
}

bool SessionReader::MatchingSeqs(const SessionFilter& filter, std::int64_t nAfterSeq,
                                  std::vector<std::int64_t>& seqs)
{
    // Without ORDER BY the index that serves the filter gives the order it likes; sorting
    // the seqs here costs less than SQLite's sort of whole rows.
    std::string sql = "SELECT p.seq FROM packages p WHERE p.seq > ?";
    // The filter's text becomes one operand of AND, so an OR at its outer level must be in
    // brackets, or packages up to nAfterSeq would pass too.
    if (!filter.IsEmpty())
        sql += " AND " + filter.where;
    StartQuery();
    SqliteStatement stmt;
    if (!stmt.Prepare(m_db, sql.c_str()))
        return false;
    stmt.Bind(1, nAfterSeq);
    if (!filter.fields.empty())
        m_layouts.LoadSenders(m_db);
    BindValues(stmt, filter, 2);
    // Only the appended part is sorted: {1, 2} with 9 and 5 found becomes {1, 2, 5, 9}. After a
    // failure the seqs read until then stay in the vector.
    const std::size_t nBefore = seqs.size();
    while (stmt.Step())
        seqs.push_back(stmt.Int(0));
    std::sort(seqs.begin() + static_cast<std::ptrdiff_t>(nBefore), seqs.end());
    return !stmt.Failed();
}

bool SessionReader::RowsInRange(std::int64_t nFirst, std::int64_t nLast, std::vector<HistoryRow>& rows)
{
    StartQuery();
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    m_range.Reset();
    m_range.Bind(1, nFirst);
    m_range.Bind(2, nLast);
    while (m_range.Step()) {
        rows.emplace_back();
        ReadRow(m_range, rows.back());
    }
    const bool bOk = !m_range.Failed();
    // Resetting ends the read transaction; left open, it would keep the writer's WAL from being
    // started over.
    m_range.Reset();
    return bOk;
}

bool SessionReader::RowBySeq(std::int64_t nSeq, HistoryRow& row)
{
    StartQuery();
    m_bySeq.Reset();
    m_bySeq.Bind(1, nSeq);
    const bool bFound = m_bySeq.Step();
    if (bFound)
        ReadRow(m_bySeq, row);
    // Reset comes after ReadRow, which reads text and blobs from the statement's own memory. When
    // no row is found `row` is left as it was.
    m_bySeq.Reset();
    return bFound;
}

void SessionReader::ReadRow(const SqliteStatement& stmt, HistoryRow& row) const
{
    row.nSeq = stmt.Int(0);
    row.nConnection = static_cast<std::uint64_t>(stmt.Int(1));
    row.sender = std::string(stmt.Text(2));
    row.nArrivalUs = stmt.Int(3);
    row.nRowIndex = static_cast<int>(stmt.Int(4));
    row.layouts = m_layouts.At(row.nArrivalUs);
    PackageHeader header;
    // The casts to 16 bits keep the low bits of whatever number the file holds: 65537 becomes 1.
    header.type = static_cast<std::uint16_t>(stmt.Int(5));
    const std::string_view tag = stmt.Blob(6);
    if (!tag.empty())
        std::memcpy(header.tagName, tag.data(), std::min(tag.size(), kTagNameSize));
    header.totalPackages = static_cast<std::uint16_t>(stmt.Int(7));
    header.currentPackage = static_cast<std::uint16_t>(stmt.Int(8));
    header.dataLength = static_cast<std::uint16_t>(stmt.Int(9));
    const std::string_view data = stmt.Blob(10);
    // Sized by the data kept, at most kMaxDataInBuf, and not by the announced length: with 100
    // bytes kept of 800, the row has kHeaderSize + 100 bytes while its header still says 800.
    row.bytes.resize(kHeaderSize + std::min(data.size(), kMaxDataInBuf));
    EncodePackageHeader(header, row.bytes.data());
    // An empty blob reads as no pointer at all.
    if (!data.empty())
        std::memcpy(row.bytes.data() + kHeaderSize, data.data(), row.bytes.size() - kHeaderSize);
    // RowBySeq may be given a row that was filled before, so the old result is cleared; a NULL, as
    // in older files, leaves None.
    row.check = CheckResult::None;
    if (!stmt.IsNull(11))
        ParseCheckResult(stmt.Text(11), row.check);
    row.nMissing = static_cast<std::uint32_t>(stmt.Int(12));
}

bool SessionReader::TransferOf(std::int64_t nSeq, HistoryTransfer& transfer)
{
    StartQuery();
    // Transfers of different streams can interleave, so lying between first_seq and last_seq is
    // not enough; connection, type and tag must match too. If two ranges of one stream overlap,
    // the later start wins: with 10-30 and 20-25, package 22 gets 20-25.
    SqliteStatement stmt(m_db, "SELECT t.first_seq, t.last_seq, t.total, t.received, t.complete "
                               "FROM transfers t JOIN packages p ON p.seq = ?1 "
                               "WHERE t.first_seq <= ?1 AND t.last_seq >= ?1 AND "
                               "t.connection = p.connection AND t.type = p.type AND t.tag = p.tag "
                               "ORDER BY t.first_seq DESC LIMIT 1");
    if (!stmt.IsValid())
        return false;
    stmt.Bind(1, nSeq);
    if (!stmt.Step())
        return false;
    transfer.nFirstSeq = stmt.Int(0);
    transfer.nLastSeq = stmt.Int(1);
    transfer.total = static_cast<std::uint16_t>(stmt.Int(2));
    transfer.nReceived = static_cast<std::uint32_t>(stmt.Int(3));
    transfer.bComplete = stmt.Int(4) != 0;
    return true;
}

bool SessionReader::TransferData(std::int64_t nSeq, const HistoryTransfer& transfer,
                                  std::vector<unsigned char>& data, bool& bCut)
{
    StartQuery();
    // `p` is the package asked about and only names the stream; `q` runs over the transfer's range
    // and skips other streams' packages in between.
    SqliteStatement stmt(m_db, "SELECT q.data, q.data_length FROM packages p JOIN packages q "
                               "ON q.seq BETWEEN ?2 AND ?3 AND q.connection = p.connection AND "
                               "q.type = p.type AND q.tag = p.tag WHERE p.seq = ?1 ORDER BY q.seq");
    if (!stmt.IsValid())
        return false;
    stmt.Bind(1, nSeq);
    stmt.Bind(2, transfer.nFirstSeq);
    stmt.Bind(3, transfer.nLastSeq);
    data.clear();
    bCut = false;
    while (stmt.Step()) {
        const std::string_view kept = stmt.Blob(0);
        data.insert(data.end(), kept.begin(), kept.end());
        // Once set, bCut stays set: a package with 100 bytes kept of 800 announced marks the whole
        // transfer.
        bCut = bCut || static_cast<std::int64_t>(kept.size()) < stmt.Int(1);
    }
    return !stmt.Failed();
}
