// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/Wakeup.h"
#include "session/SessionFilter.h"
#include "ui/RateCounts.h"

// What the graph asks for: the packages up to nLastSeq that arrived in [nFromUs, nToUs),
// per bucket of nBucketUs.
struct RateRequest {
    std::int64_t nFromUs = 0;
    std::int64_t nToUs = 0;
    std::int64_t nBucketUs = 0;
    std::int64_t nLastSeq = 0;
    bool bPerConnection = true;
    SessionFilter filter;
    std::string valueField;  // not empty: the values of this field
    // A new one forgets the counts held (another file, source or filter).
    int nGeneration = 0;
};

struct RateAnswer {
    std::map<std::uint64_t, CRateCounts::Line> lines;
    std::int64_t nBucketUs = 0;
    bool bPerConnection = true;
    std::string valueField;  // the field whose values these are, "" for rates
    std::string error;
};

// Counts for the Graph window on a thread of its own, so that a count over millions of rows
// never holds the GUI thread up.
//
// Threads: the counting thread alone touches its reader of the session file and the
// CRateCounts over it (Worker). The GUI thread hands it a request under m_mutex and wakes it
// with m_cv; the answer comes back under the same mutex, and an eventfd that a socket
// notifier watches tells the GUI thread. One request is out at a time; those asked meanwhile
// wait on the GUI thread, and only the newest of them is sent. Everything public is for the
// GUI thread.
class CRateCounter : public QObject {
public:
    explicit CRateCounter(std::function<void(const RateAnswer&)> onAnswer, QObject* pParent = nullptr);
    // Waits for a count in progress; the reader closes before this returns.
    ~CRateCounter() override;

    void Open(const std::string& path);
    void Ask(RateRequest request);
    bool IsBusy() const { return m_bBusy || m_next.has_value(); }

private:
    struct Worker;
    void Send(RateRequest request);
    void OnAnswered();
    void Run();

    std::function<void(const RateAnswer&)> m_onAnswer;
    Wakeup m_wakeup;
    QSocketNotifier m_notifier;
    // GUI thread only.
    bool m_bBusy = false;
    std::optional<RateRequest> m_next;
    // Under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bStop = false;
    // A count runs on the worker's open reader: the destructor may interrupt it.
    bool m_bCounting = false;
    std::optional<std::string> m_openPath;
    std::optional<RateRequest> m_request;
    std::optional<RateAnswer> m_answer;
    // The counting thread's; started last, joined first.
    std::unique_ptr<Worker> m_pWorker;
    std::thread m_thread;
};
