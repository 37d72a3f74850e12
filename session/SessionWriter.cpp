// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/SessionWriter.h"

#include <sqlite3.h>

#include <filesystem>
#include <map>

#include "protocol/PackageHeader.h"
#include "protocol/PackageRecord.h"
#include "session/SessionQueue.h"
#include "session/SessionSchema.h"

namespace {

constexpr const char* kJournalSuffixes[] = {"-wal", "-shm", "-journal"};

bool IsSqliteFile(const LockedFile& file)
{
    static const std::string kMagic("SQLite format 3", 16);
    return file.Head(kMagic.size()) == kMagic;
}

}  // namespace

// The file is emptied in place, never unlinked, so that the lock stays on the file the name
// leads to. Leftovers of an earlier session of the same name would be taken for this one's
// journal; beside anything that is not a session they are someone else's and stay.
bool SessionWriter::Claim(const std::string& path)
{
    if (!m_file.Open(path, m_error))
        return false;
    const bool bSession = IsSqliteFile(m_file);
    std::error_code code;
    for (const char* pszSuffix : kJournalSuffixes) {
        const std::string journal = path + pszSuffix;
        if (bSession) {
            std::filesystem::remove(journal, code);
        } else if (std::filesystem::symlink_status(journal, code).type() !=
                   std::filesystem::file_type::not_found) {
            m_error = std::filesystem::path(journal).filename().string() +
                      " is beside it and belongs to no session";
            if (m_file.Created())
                std::filesystem::remove(path, code);
            m_file.Close();
            return false;
        }
    }
    if (m_file.Truncate(m_error))
        return true;
    m_file.Close();
    return false;
}

namespace {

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
    m_error.clear();
    if (!Claim(path))
        return false;
    if (!m_db.Open(path, true)) {
        m_file.Close();
        return false;
    }
    if (CreateSessionSchema(m_db) && m_db.Exec("PRAGMA cache_size=-32768") && Prepare()) {
        sqlite3_wal_hook(m_db.Handle(), OnCommitted, nullptr);
        return true;
    }
    Close();
    return false;
}

void SessionWriter::Close()
{
    m_db.Close();
    m_file.Close();
}

bool SessionWriter::Prepare()
{
    return m_batchTable.Register(m_db.Handle()) && m_transfers.Prepare(m_db) &&
           m_insertPackages.Prepare(m_db, "INSERT INTO packages SELECT * FROM session_batch") &&
           m_insertConnection.Prepare(
               m_db, "INSERT INTO connections(connection, sender, opened_us, packages, "
                     "bytes_in, bytes_out) VALUES(?,?,?,0,0,0)") &&
           m_updateConnection.Prepare(
               m_db, "UPDATE connections SET closed_us=?, packages=?, bytes_in=?, bytes_out=?, "
                     "unfinished=?, close_reason=?, gaps=?, missing=?, repeats=? "
                     "WHERE connection=?") &&
           m_addCounts.Prepare(
               m_db, "UPDATE connections SET packages=packages+?, bytes_in=bytes_in+? "
                     "WHERE connection=? AND closed_us IS NULL") &&
           m_insertGap.Prepare(m_db, "INSERT INTO gaps VALUES(?,?,'the store fell behind')") &&
           m_insertLostGap.Prepare(m_db, "INSERT INTO gaps VALUES(?,?,'disk full')") &&
           m_insertRun.Prepare(m_db, "INSERT INTO runs(port, started_us) VALUES(?,?)") &&
           m_updateRun.Prepare(m_db,
                               "UPDATE runs SET stopped_us=? WHERE run=(SELECT max(run) FROM runs)") &&
           m_insertLayouts.Prepare(m_db, "INSERT INTO layouts(json, from_us) VALUES(?,?)");
}

// A batch that cannot be written (a full disk) is rolled back and its packages are lost; its
// connection and run events are held and written first once a write succeeds again, with a
// gap for the lost packages. The seqs in the file go on without a hole.
bool SessionWriter::Write(const SessionBatch& batch)
{
    m_bFailed = !m_db.Exec("BEGIN");
    if (!m_bFailed) {
        WriteHeld();
        WriteBatch(batch);
    }
    if (!m_bFailed && !m_db.Exec("COMMIT"))
        m_bFailed = true;
    if (m_bFailed) {
        // The ROLLBACK's own error would hide the reason.
        m_failure = m_db.LastError();
        m_db.Exec("ROLLBACK");
        m_transfers.RolledBack();
        Lose(batch);
        return false;
    }
    m_failure.clear();
    m_transfers.Committed();
    m_held.Clear();
    m_nLostUntold = 0;
    for (const SessionEvent& ev : batch.events) {
        if (ev.kind == SessionEvent::Kind::Package)
            m_nKeptSeq = ev.nSeq - m_nSeqShift;
    }
    return true;
}

void SessionWriter::WriteBatch(const SessionBatch& batch)
{
    // Only connection and run events depend on their order among themselves.
    for (const SessionEvent& ev : batch.events)
        WriteEvent(batch, ev);
    m_batchTable.Set(batch, m_nSeqShift);
    if (!m_batchTable.IsEmpty()) {
        Run(m_insertPackages);
        AddOpenCounts(batch);
    }
    if (!m_transfers.Write())
        m_bFailed = true;
    for (const SessionGap& gap : batch.gaps)
        WriteGap(m_insertGap, gap.nAfterSeq - m_nSeqShift, gap.nPackages);
}

void SessionWriter::WriteHeld()
{
    for (const SessionEvent& ev : m_held.events)
        WriteEvent(m_held, ev);
    if (m_nLostUntold > 0)
        WriteGap(m_insertLostGap, m_nKeptSeq, m_nLostUntold);
}

void SessionWriter::WriteGap(SqliteStatement& stmt, std::int64_t nAfterSeq, std::uint64_t nPackages)
{
    stmt.Bind(1, nAfterSeq);
    stmt.Bind(2, static_cast<std::int64_t>(nPackages));
    Run(stmt);
}

void SessionWriter::Lose(const SessionBatch& batch)
{
    std::uint64_t nPackages = 0;
    for (const SessionEvent& ev : batch.events) {
        if (ev.kind == SessionEvent::Kind::Package) {
            ++nPackages;
        } else if (m_held.events.size() < kMaxHeldEvents) {
            SessionEvent held = ev;
            held.nDataBegin = m_held.data.size();
            m_held.data.insert(m_held.data.end(), batch.Data(ev), batch.Data(ev) + ev.nDataSize);
            m_held.events.push_back(held);
        }
    }
    m_nSeqShift += static_cast<std::int64_t>(nPackages);
    m_nLost += nPackages;
    m_nLostUntold += nPackages;
    for (const SessionGap& gap : batch.gaps)
        m_nLostUntold += gap.nPackages;
}

void SessionWriter::WriteEvent(const SessionBatch& batch, const SessionEvent& ev)
{
    using Kind = SessionEvent::Kind;
    switch (ev.kind) {
    case Kind::Package: m_transfers.Package(batch, ev, ev.nSeq - m_nSeqShift); return;
    case Kind::Closed:
        WriteClosed(batch, ev);
        m_transfers.Closed(ev.nConnection);
        return;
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
    case Kind::Layouts:
        m_insertLayouts.BindText(1, std::string_view(reinterpret_cast<const char*>(batch.Data(ev)), ev.nDataSize));
        m_insertLayouts.Bind(2, ev.nTimeUs);
        Run(m_insertLayouts);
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
    stmt.Bind(7, static_cast<std::int64_t>(ev.totals.checks.nGaps));
    stmt.Bind(8, static_cast<std::int64_t>(ev.totals.checks.nMissing));
    stmt.Bind(9, static_cast<std::int64_t>(ev.totals.checks.nRepeats));
    stmt.Bind(10, static_cast<std::int64_t>(ev.nConnection));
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
    // Reset clears the statement's failure, so it is saved first. The result is false after any
    // earlier failure as well, not just this statement's.
    if (stmt.Failed())
        m_bFailed = true;
    stmt.Reset();
    return !m_bFailed;
}
