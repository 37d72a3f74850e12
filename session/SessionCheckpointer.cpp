// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/SessionCheckpointer.h"

#include <sqlite3.h>

#include <chrono>

namespace {

// Runs a passive WAL checkpoint about every 100 ms on its own connection, between Start, which
// opens it, and Stop, which ends the thread before closing it.
constexpr int kCheckpointEveryMs = 100;

}  // namespace

bool SessionCheckpointer::Start(const std::string& path)
{
    // Assigning to m_thread while it is joinable would end the program, so an earlier run is
    // joined first.
    Stop();
    if (!m_db.Open(path, true) || !m_db.Exec("PRAGMA synchronous=NORMAL")) {
        m_db.Close();
        return false;
    }
    m_bStop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void SessionCheckpointer::Stop()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_bStop = true;
        }
        m_cvStop.notify_one();
        m_thread.join();
    }
    m_db.Close();
}

// Passive: never waits for the writer or a reader, copies what it can and tries again later.
void SessionCheckpointer::Run()
{
    std::unique_lock lock(m_mutex);
    while (!m_cvStop.wait_for(lock, std::chrono::milliseconds(kCheckpointEveryMs),
                              [this] { return m_bStop; })) {
        // Released during the copy, so that Stop can set m_bStop meanwhile.
        lock.unlock();
        sqlite3_wal_checkpoint_v2(m_db.Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
        lock.lock();
    }
}
