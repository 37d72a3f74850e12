#include "session/SessionWriter.h"

#include <sqlite3.h>

#include <filesystem>
#include <map>

#include "protocol/PackageHeader.h"
#include "protocol/PackageRecord.h"
#include "session/SessionQueue.h"
#include "session/SessionSchema.h"

namespace {

// Leftovers of an earlier file of the same name would be taken for this one's journal.
void RemoveOldFile(const std::string& path)
{
    std::error_code error;
    for (const char* pszSuffix : {"", "-wal", "-shm", "-journal"})
        std::filesystem::remove(path + pszSuffix, error);
}

// The log restarts from its beginning only when a commit finds it copied to the end; with
// the checkpointer copying behind a writer that never pauses, that seldom happens, so past
// this many pages (64 MiB) the writer copies the rest itself when the checkpointer is not at it.
constexpr int kWalPagesToRestart = 4096;

int OnCommitted(void*, sqlite3* pDb, const char* pszDb, int nPages)
{
    if (nPages >= kWalPagesToRestart)
        sqlite3_wal_checkpoint_v2(pDb, pszDb, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

}  // namespace

// The log is mostly copied into the file by the store's checkpointer, not here.
bool SessionWriter::Create(const std::string& path)
{
    RemoveOldFile(path);
    if (!m_db.Open(path, true))
        return false;
    if (CreateSessionSchema(m_db) && m_db.Exec("PRAGMA cache_size=-32768") && Prepare()) {
        sqlite3_wal_hook(m_db.Handle(), OnCommitted, nullptr);
        return true;
    }
    m_db.Close();
    return false;
}

bool SessionWriter::Prepare()
{
    return m_batchTable.Register(m_db.Handle()) &&
           m_insertPackages.Prepare(m_db, "INSERT INTO packages SELECT * FROM session_batch") &&
           m_insertConnection.Prepare(
               m_db, "INSERT INTO connections(connection, sender, opened_us, packages, "
                     "bytes_in, bytes_out) VALUES(?,?,?,0,0,0)") &&
           m_updateConnection.Prepare(
               m_db, "UPDATE connections SET closed_us=?, packages=?, bytes_in=?, bytes_out=?, "
                     "unfinished=?, close_reason=? WHERE connection=?") &&
           m_addCounts.Prepare(
               m_db, "UPDATE connections SET packages=packages+?, bytes_in=bytes_in+? "
                     "WHERE connection=? AND closed_us IS NULL") &&
           m_insertGap.Prepare(m_db, "INSERT INTO gaps VALUES(?,?,'the store fell behind')") &&
           m_insertRun.Prepare(m_db, "INSERT INTO runs(port, started_us) VALUES(?,?)") &&
           m_updateRun.Prepare(m_db,
                               "UPDATE runs SET stopped_us=? WHERE run=(SELECT max(run) FROM runs)");
}

bool SessionWriter::Write(const SessionBatch& batch)
{
    if (m_bFailed || !m_db.Exec("BEGIN")) {
        m_bFailed = true;
        return false;
    }
    // Only connection and run events depend on their order among themselves.
    for (const SessionEvent& ev : batch.events)
        WriteEvent(batch, ev);
    m_batchTable.Set(batch);
    if (!m_batchTable.IsEmpty()) {
        Run(m_insertPackages);
        AddOpenCounts(batch);
    }
    for (const SessionGap& gap : batch.gaps) {
        m_insertGap.Bind(1, gap.nAfterSeq);
        m_insertGap.Bind(2, static_cast<std::int64_t>(gap.nPackages));
        Run(m_insertGap);
    }
    if (m_bFailed || !m_db.Exec("COMMIT")) {
        m_bFailed = true;
        m_db.Exec("ROLLBACK");
    }
    return !m_bFailed;
}

void SessionWriter::WriteEvent(const SessionBatch& batch, const SessionEvent& ev)
{
    using Kind = SessionEvent::Kind;
    switch (ev.kind) {
    case Kind::Package: return;
    case Kind::Closed: WriteClosed(batch, ev); return;
    case Kind::Opened:
        m_insertConnection.Bind(1, static_cast<std::int64_t>(ev.nConnection));
        m_insertConnection.BindText(2, SenderText(ev.sender));
        m_insertConnection.Bind(3, ev.nTimeUs);
        Run(m_insertConnection);
        return;
    case Kind::RunStarted:
        m_insertRun.Bind(1, std::int64_t{ev.nPort});
        m_insertRun.Bind(2, ev.nTimeUs);
        Run(m_insertRun);
        return;
    case Kind::RunStopped:
        m_updateRun.Bind(1, ev.nTimeUs);
        Run(m_updateRun);
        return;
    }
}

void SessionWriter::WriteClosed(const SessionBatch& batch, const SessionEvent& ev)
{
    SqliteStatement& stmt = m_updateConnection;
    stmt.Bind(1, ev.nTimeUs);
    stmt.Bind(2, static_cast<std::int64_t>(ev.totals.nPackages));
    stmt.Bind(3, static_cast<std::int64_t>(ev.totals.nBytesIn));
    stmt.Bind(4, static_cast<std::int64_t>(ev.totals.nBytesOut));
    if (ev.nDataSize > 0)
        stmt.Bind(5, batch.Data(ev), ev.nDataSize);
    else
        stmt.BindNull(5);
    stmt.BindText(6, CloseReasonText(ev.reason));
    stmt.Bind(7, static_cast<std::int64_t>(ev.nConnection));
    Run(stmt);
}

// An open connection's row counts its kept packages as they are written; its close puts the
// connection's own totals there, which also count what was not kept.
void SessionWriter::AddOpenCounts(const SessionBatch& batch)
{
    struct Counts {
        std::int64_t nPackages = 0;
        std::int64_t nBytes = 0;
    };
    std::map<std::uint64_t, Counts> counts;
    for (const SessionEvent* pEv : m_batchTable.m_packages) {
        Counts& c = counts[pEv->nConnection];
        ++c.nPackages;
        c.nBytes += static_cast<std::int64_t>(kHeaderSize) + DecodePackageHeader(batch.Data(*pEv)).dataLength;
    }
    for (const auto& [nConnection, c] : counts) {
        m_addCounts.Bind(1, c.nPackages);
        m_addCounts.Bind(2, c.nBytes);
        m_addCounts.Bind(3, static_cast<std::int64_t>(nConnection));
        Run(m_addCounts);
    }
}

bool SessionWriter::Run(SqliteStatement& stmt)
{
    stmt.Step();
    if (stmt.Failed())
        m_bFailed = true;
    stmt.Reset();
    return !m_bFailed;
}
