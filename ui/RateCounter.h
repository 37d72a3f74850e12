// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QThread>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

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
    // A new one forgets the counts held (another file, source or filter).
    int nGeneration = 0;
};

struct RateAnswer {
    std::map<std::uint64_t, CRateCounts::Line> lines;
    std::int64_t nBucketUs = 0;
    bool bPerConnection = true;
    std::string error;
};

// Counts for the Graph window on a thread of its own, so that a count over millions of rows
// never holds the GUI thread up. That thread has its own reader of the session file and the
// CRateCounts over it, and only it touches them; requests go to it, and answers come back to
// the GUI thread, as queued calls. One request is out at a time; those asked meanwhile wait,
// and only the newest of them is sent. Everything public is for the GUI thread.
class CRateCounter : public QObject {
public:
    explicit CRateCounter(std::function<void(const RateAnswer&)> onAnswer, QObject* pParent = nullptr);
    // Waits for a count in progress; the reader closes before this returns.
    ~CRateCounter() override;

    void Open(const std::string& path);
    void Ask(RateRequest request);
    bool IsBusy() const { return m_bBusy || m_pending.has_value(); }

private:
    struct Worker;
    void Send(RateRequest request);
    void OnAnswer(const RateAnswer& answer);

    std::function<void(const RateAnswer&)> m_onAnswer;
    QThread m_thread;
    // Both live on m_thread until it has ended.
    std::unique_ptr<QObject> m_pContext;
    std::unique_ptr<Worker> m_pWorker;
    bool m_bBusy = false;
    std::optional<RateRequest> m_pending;
};
