// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Wakeup.h"
#include "server/ConnectionEvents.h"
#include "session/SessionCheckpointer.h"
#include "session/SessionQueue.h"

class SessionWriter;

// Threads: the connection events come from the run's threads under the run's lock and only
// copy into a bounded queue that never waits (what does not fit is counted in `gaps`); the
// store's own writer thread puts the queue into the file; Start, Stop and the queries are the
// front end's (the GUI thread or the console's main thread).
//
// Keeps every package of the session, every connection and every run in an SQLite file.
// The writer commits one transaction per batch, taking the queue at least every 0.2 s, so
// that a killed process leaves everything up to its last fraction of a second.
class SessionStore : public ConnectionEvents {
public:
    static constexpr std::size_t kQueuedPackages = 65536;
    static constexpr std::size_t kQueuedBytes = 16 * 1024 * 1024;

    explicit SessionStore(std::size_t nQueuedPackages = kQueuedPackages,
                           std::size_t nQueuedBytes = kQueuedBytes);
    // Stops, so that the file is complete.
    ~SessionStore() override;
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    // Creates `path` (an earlier file of that name and its journal are replaced) with the
    // session's schema and starts the writer. Returns false, with the reason in LastError().
    bool Start(const std::string& path);
    // Writes everything queued, closes the file and ends the writer. Returns false, with
    // the reason in LastError(), when a write had failed.
    bool Stop();

    bool IsOpen() const { return m_bOpen.load(); }
    const std::string& Path() const { return m_path; }
    std::string LastError() const;
    // Packages handed over so far: the last seq given, and those not kept.
    std::int64_t LastSeq() const { return m_queue.LastSeq(); }
    std::uint64_t NotKept() const;
    // Why the file cannot be written now (a full disk), "" while it can; packages meanwhile
    // are lost and counted in `gaps` once the file can be written again. TroubleFd() is
    // readable after every change of it.
    std::string Trouble() const;
    // True once the file has been deleted while it was kept (also told through TroubleFd).
    bool FileDeleted() const { return m_bFileDeleted.load(); }
    int TroubleFd() const { return m_troubleChanged.Fd(); }
    void TakeTroubleChange() { m_troubleChanged.Drain(); }
    // For a producer that paces itself (the benchmark).
    bool QueueHalfFull() const { return m_queue.HalfFull(); }

    void RunStarted(std::uint16_t nPort, std::int64_t nTimeUs) override;
    void RunStopped(std::int64_t nTimeUs) override;
    void Opened(std::uint64_t nConnection, const PackageSender& sender,
                std::int64_t nTimeUs) override;
    void Package(const PackageRecord& record) override;
    void Closed(const ConnectionEnd& end) override;
    // A connections row that closes as it opens, 'not allowed', with no packages.
    void Refused(std::uint64_t nConnection, const PackageSender& sender,
                 std::int64_t nTimeUs) override;

    // The layouts file's text in effect from `nTimeUs` on ("" for none): the History shows
    // the values of the packages from then on by it.
    void LayoutsInEffect(const std::string& json, std::int64_t nTimeUs);

private:
    void Run();
    void Write(const SessionBatch& batch);
    void CheckDeleted();

    std::atomic<bool> m_bOpen{false};
    SessionQueue m_queue;
    std::unique_ptr<SessionWriter> m_pWriter;
    SessionCheckpointer m_checkpointer;
    std::string m_path;
    mutable std::mutex m_errorMutex;
    std::string m_lastError;
    std::string m_trouble;
    std::atomic<std::uint64_t> m_nLost{0};
    std::atomic<bool> m_bFileDeleted{false};
    Wakeup m_troubleChanged;
    std::thread m_thread;
};
