// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/HistoryCounter.h"

#include "session/SessionFilter.h"

bool HistoryCounter::Start(const std::string& path, std::string& error)
{
    // Ends a count still running before the members are reused; assigning to a std::thread that is
    // still joinable would terminate the program.
    Stop();
    if (!m_reader.Open(path)) {
        error = m_reader.LastError();
        return false;
    }
    // No lock is needed here, since the counting thread does not exist yet.
    m_bDone = false;
    m_result = Result{};
    m_done = nullptr;
    m_thread = std::thread([this] { Count(); });
    return true;
}

void HistoryCounter::Count()
{
    Result result;
    result.bOk = m_reader.KeptAfter(0, result.kept);
    // Seqs 1, 2, 3 give a count equal to the last seq; 3 packages ending at seq 5 have holes, so
    // their seqs are listed.
    if (result.bOk && result.kept.nCount != result.kept.nLastSeq)
        result.bOk = m_reader.MatchingSeqs(SessionFilter{}, 0, result.seqs);
    if (!result.bOk)
        result.error = m_reader.LastError();
    // Moved out under the lock but called after it is released, so that the call-back can use
    // WaitFor without deadlock.
    std::function<void()> done;
    {
        std::lock_guard lock(m_mutex);
        m_result = std::move(result);
        m_bDone = true;
        done = std::move(m_done);
    }
    m_cvDone.notify_all();
    if (done)
        done();
}

bool HistoryCounter::WaitFor(std::chrono::milliseconds wait)
{
    std::unique_lock lock(m_mutex);
    return m_cvDone.wait_for(lock, wait, [this] { return m_bDone; });
}

bool HistoryCounter::CallWhenDone(std::function<void()> done)
{
    std::lock_guard lock(m_mutex);
    if (m_bDone)
        return false;
    m_done = std::move(done);
    return true;
}

HistoryCounter::Result HistoryCounter::Take()
{
    if (m_thread.joinable())
        m_thread.join();
    m_reader.Close();
    std::lock_guard lock(m_mutex);
    return std::move(m_result);
}

void HistoryCounter::Stop()
{
    if (m_thread.joinable()) {
        m_reader.Interrupt();
        m_thread.join();
    }
    m_reader.Close();
}
