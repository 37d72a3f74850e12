// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: Start, WaitFor, CallWhenDone, Take and Stop on the GUI thread; the count on a thread
// of its own, through a reader connection of its own. m_mutex guards the result and the
// call-back.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/SessionReader.h"

// Counts the packages of a session file away from the GUI thread, and lists their seqs when
// they do not run 1, 2, 3 ...: a large file, or a hostile one, never holds the window up.
class HistoryCounter {
public:
    struct Result {
        bool bOk = false;
        KeptSpan kept;
        std::vector<std::int64_t> seqs;  // only when the seqs have holes
        std::string error;
    };

    ~HistoryCounter() { Stop(); }

    // Starts counting `path`. False, with the reason in `error`, when it cannot be opened.
    bool Start(const std::string& path, std::string& error);
    // True once the count is done, waiting up to `wait` for it.
    bool WaitFor(std::chrono::milliseconds wait);
    // `done` is called on the counter's thread once the count is done; false (and no call)
    // when it is done already.
    bool CallWhenDone(std::function<void()> done);
    // The count, once done; the counter is stopped.
    Result Take();
    // Ends a count still running (its query is interrupted) and waits for its thread.
    void Stop();

private:
    void Count();

    SessionReader m_reader;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cvDone;
    bool m_bDone = false;
    Result m_result;
    std::function<void()> m_done;
};
