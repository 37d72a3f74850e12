// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/HistoryKept.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/PackageHeader.h"
#include "protocol/PackageRecord.h"
#include "session/SessionBatchTable.h"
#include "session/SessionQueue.h"
#include "session/SessionSchema.h"
#include "session/SessionStore.h"
#include "session/SqliteDb.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// The store keeps at least this share of what plain SQLite takes.
constexpr double kMinPlainRatio = 0.9;

// Different data and tag in every package, as a device's readings would be; a few senders.
void MakePackage(std::vector<unsigned char>& bytes, long long n, int nDataBytes)
{
    PackageHeader header;
    header.type = static_cast<std::uint16_t>(n % 7);
    std::snprintf(reinterpret_cast<char*>(header.tagName), kTagNameSize, "tag%lld", n % 50);
    header.totalPackages = 100;
    header.currentPackage = static_cast<std::uint16_t>(n % 100);
    // The header field has 16 bits, so nDataBytes may be at most 65535.
    header.dataLength = static_cast<std::uint16_t>(nDataBytes);
    EncodePackageHeader(header, bytes.data());
    // The cast keeps the low eight bits: package 1 starts with 31, 32, 33. The pattern repeats
    // after 256 packages, while the tag and the other header fields run in cycles of their own.
    for (int i = 0; i < nDataBytes; ++i)
        bytes[kHeaderSize + static_cast<std::size_t>(i)] = static_cast<unsigned char>(n * 31 + i);
}

// The record points into `bytes` and does not own them, so the vector must outlive the record and
// stay unchanged while it is in use.
PackageRecord RecordOf(const std::vector<unsigned char>& bytes, long long n)
{
    PackageRecord record;
    record.nPackageIndex = static_cast<int>(n + 1);
    record.nConnection = static_cast<std::uint64_t>(n % 8 + 1);
    record.nArrivalUs = 1766300000000000 + n;
    record.pBytes = bytes.data();
    return record;
}

// Plain SQLite with the store's schema, the same rows in batches of the same size and the same
// INSERT ... SELECT from the same batch table, and nothing else: no queue, no connections, no
// checkpointer of ours. Only the transactions are timed, and the close.
double PlainSqliteRate(const std::string& path, int nDataBytes, long long nPackages)
{
    // Destruction runs in reverse, so on an early return the statement goes before the table and
    // the database it depends on. The optional allows the same to be done by hand before the
    // close.
    SqliteDb db;
    SessionBatchTable table;
    std::optional<SqliteStatement> insert(std::in_place);
    // Each step needs the one before it: the INSERT names session_batch, which has to be
    // registered before the statement can be prepared.
    if (!db.Open(path, true) || !CreateSessionSchema(db) || !db.Exec("PRAGMA cache_size=-32768") ||
        !table.Register(db.Handle()) ||
        !insert->Prepare(db, "INSERT INTO packages SELECT * FROM session_batch"))
        return 0;
    // The store's own limits, so that half full means the same amount here and the batches come
    // out alike.
    SessionQueue queue(SessionStore::kQueuedPackages, SessionStore::kQueuedBytes);
    queue.Open();
    SessionBatch batch;
    queue.ReserveBatch(batch);
    std::vector<unsigned char> bytes(kHeaderSize + static_cast<std::size_t>(nDataBytes));
    Clock::duration spent{};
    for (long long n = 0; n < nPackages;) {
        // Nothing drains the queue meanwhile, so this fills it to the half mark, or with what is
        // left of nPackages, and TakeAll then empties it as one batch.
        for (; n < nPackages && !queue.HalfFull(); ++n) {
            MakePackage(bytes, n, nDataBytes);
            queue.PushPackage(RecordOf(bytes, n));
        }
        queue.TakeAll(batch, 0);
        // Started once the batch is ready, which keeps making and queueing the packages out of the
        // rate.
        const Clock::time_point tStart = Clock::now();
        table.Set(batch);
        bool bOk = db.Exec("BEGIN");
        if (bOk) {
            // A single Step runs the whole INSERT ... SELECT. The outcome is read before Reset,
            // which readies the statement for the next batch.
            insert->Step();
            bOk = !insert->Failed();
            insert->Reset();
        }
        if (!bOk || !db.Exec("COMMIT"))
            return 0;
        spent += Clock::now() - tStart;
    }
    const Clock::time_point tStart = Clock::now();
    // The statement has to go first, because SQLite does not fully close a connection that still
    // has prepared statements. The close is timed here since the store's time includes its own.
    insert.reset();
    db.Close();
    spent += Clock::now() - tStart;
    const double dSeconds = std::chrono::duration<double>(spent).count();
    return dSeconds > 0 ? static_cast<double>(nPackages) / dSeconds : 0;
}

}  // namespace

HistoryKeptResult RunHistoryKept(int nDataBytes, long long nPackages, double dTarget)
{
    HistoryKeptResult result{false, nDataBytes, nPackages, 0, 0, dTarget};
    const TempDir dir("tolvane-bench");
    if (dir.Path().empty())
        return result;
    const std::string path = (dir / "history.sqlite").string();
    SessionStore store;
    // If the store cannot start, bOk stays false and the rate 0, yet the plain rate is still
    // measured.
    if (store.Start(path)) {
        for (std::uint64_t c = 1; c <= 8; ++c)
            store.Opened(c, PackageSender{0x7F000001, static_cast<std::uint16_t>(40000 + c)}, 0);
        std::vector<unsigned char> bytes(kHeaderSize + static_cast<std::size_t>(nDataBytes));
        // This span includes making the packages and waiting for the queue, both of which
        // PlainSqliteRate leaves out.
        const Clock::time_point tStart = Clock::now();
        for (long long n = 0; n < nPackages; ++n) {
            // Waiting at half full is what should keep nNotKept at zero; without it the producer
            // could outrun the store.
            while (store.QueueHalfFull())
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            MakePackage(bytes, n, nDataBytes);
            store.Package(RecordOf(bytes, n));
        }
        // Stop lies inside the timed span, so packages still queued after the last call are paid
        // for too.
        result.bOk = store.Stop();
        const double dSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
        result.dPerSecond = dSeconds > 0 ? static_cast<double>(nPackages) / dSeconds : 0;
        result.nNotKept = store.NotKept();
    }
    // Run after the store has stopped, so that the two do not compete for the disk.
    result.dPlainPerSecond = PlainSqliteRate((dir / "plain.sqlite").string(), nDataBytes, nPackages);
    return result;
}

void PrintHistoryKept(const HistoryKeptResult& r)
{
    // Speed alone is not enough: one package not kept, or a failed Stop, makes the target missed.
    const bool bMet = r.bOk && r.nNotKept == 0 && r.dPerSecond >= r.dTarget;
    std::printf("history kept, %d B: %lld packages, %.0f packages/s kept, %llu not kept "
                "(target >= %.0f: %s)\n",
                r.nDataBytes, r.nPackages, r.dPerSecond, static_cast<unsigned long long>(r.nNotKept),
                r.dTarget, bMet ? "met" : "MISSED");
    // A plain rate of 0 means that run failed; skipping the line also avoids dividing by it. With
    // 500000 rows/s plain, the store has to keep 450000.
    if (r.dPlainPerSecond > 0)
        std::printf("  plain SQLite, the same rows and statement alone: %.0f rows/s; kept at %.2f "
                    "of it (target >= %.1f: %s)\n",
                    r.dPlainPerSecond, r.dPerSecond / r.dPlainPerSecond, kMinPlainRatio,
                    r.dPerSecond >= kMinPlainRatio * r.dPlainPerSecond ? "met" : "MISSED");
}
