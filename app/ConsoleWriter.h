#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "Wakeup.h"

// Writes lines to standard output and standard error on a thread of its own, each line as
// soon as it is queued, in the order queued. A slow reader holds back whoever queues only
// once kMaxQueuedLines lines are waiting; no line is dropped while standard output is open.
class CConsoleWriter {
public:
    enum class Stream { Out, Err };
    static constexpr std::size_t kMaxQueuedLines = 1024;

    CConsoleWriter();
    ~CConsoleWriter();
    CConsoleWriter(const CConsoleWriter&) = delete;
    CConsoleWriter& operator=(const CConsoleWriter&) = delete;

    // Queues `line` (without its line break); waits while the queue is full.
    void Queue(Stream stream, std::string line);
    // Writes everything queued so far, then ends the writer thread.
    void Finish();

    // Readable once a write to standard output has failed; later output lines are dropped.
    int OutputFailedFd() const { return m_outputFailed.Fd(); }
    int OutputError() const { return m_nOutputError.load(); }

private:
    struct Line {
        Stream stream;
        std::string text;
    };

    void Run();
    void WriteBatch(const std::deque<Line>& batch);
    void WriteStream(Stream stream, const std::string& text);

    std::mutex m_mutex;
    std::condition_variable m_cvQueued;
    std::condition_variable m_cvRoom;
    std::deque<Line> m_queue;
    bool m_bFinishing = false;
    std::atomic<int> m_nOutputError{0};
    Wakeup m_outputFailed;
    std::thread m_thread;
};
