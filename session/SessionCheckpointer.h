// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: a thread of its own, with a connection of its own; started and stopped by the
// store's writer. Takes no lock of the run's.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "session/SqliteDb.h"

// Copies the session file's write-ahead log into the file on a thread of its own, so that
// the writer only appends to the log: done by the writer, the copy (read back, written
// again and synced) took about a third of its time.
class SessionCheckpointer {
public:
    SessionCheckpointer() = default;
    ~SessionCheckpointer() { Stop(); }
    SessionCheckpointer(const SessionCheckpointer&) = delete;
    SessionCheckpointer& operator=(const SessionCheckpointer&) = delete;

    // False with the reason in LastError() when the file cannot be opened.
    bool Start(const std::string& path);
    // The writer's close copies what is left.
    void Stop();
    std::string LastError() const { return m_db.LastError(); }

private:
    void Run();

    SqliteDb m_db;
    std::mutex m_mutex;
    std::condition_variable m_cvStop;
    bool m_bStop = false;
    std::thread m_thread;
};
