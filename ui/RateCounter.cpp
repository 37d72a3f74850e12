// SPDX-License-Identifier: GPL-3.0-or-later
// The GUI thread runs the public calls and OnAnswered; the counting thread runs Run and the
// Worker. What they share is under m_mutex.
#include "ui/RateCounter.h"

#include <chrono>

#include "session/SessionRates.h"
#include "session/SessionReader.h"

// The counting thread's own.
struct CRateCounter::Worker {
    static constexpr std::chrono::milliseconds kCountBound{120000};

    SessionReader reader;
    SessionRates rates{reader};
    CRateCounts counts{rates};
    bool bOpen = false;
    int nGeneration = -1;

    void Open(const std::string& path)
    {
        // A whole session of many millions takes its time here, away from the GUI thread;
        // closing the window interrupts it.
        reader.SetQueryBound(kCountBound);
        bOpen = reader.Open(path);
        counts.Reset(true);
        nGeneration = -1;
    }

    RateAnswer Count(const RateRequest& request)
    {
        RateAnswer answer;
        if (!bOpen) {
            answer.error = reader.LastError();
            return answer;
        }
        if (request.nGeneration != nGeneration) {
            counts.Reset(request.bPerConnection, request.filter, request.valueField);
            nGeneration = request.nGeneration;
        }
        if (!counts.Cover(request.nFromUs, request.nToUs, request.nBucketUs, request.nLastSeq))
            answer.error = counts.LastError();
        answer.lines = counts.Lines();
        answer.nBucketUs = counts.BucketUs();
        answer.bPerConnection = counts.PerConnection();
        answer.valueField = request.valueField;
        return answer;
    }
};

CRateCounter::CRateCounter(std::function<void(const RateAnswer&)> onAnswer, QObject* pParent)
    : QObject(pParent), m_onAnswer(std::move(onAnswer)), m_notifier(m_wakeup.Fd(), QSocketNotifier::Read),
      m_pWorker(std::make_unique<Worker>())
{
    connect(&m_notifier, &QSocketNotifier::activated, this, &CRateCounter::OnAnswered);
    m_thread = std::thread([this] { Run(); });
}

CRateCounter::~CRateCounter()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
        if (m_bCounting)
            m_pWorker->reader.Interrupt();
    }
    m_cv.notify_one();
    m_thread.join();
}

void CRateCounter::Open(const std::string& path)
{
    m_next.reset();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_openPath = path;
    }
    m_cv.notify_one();
}

void CRateCounter::Ask(RateRequest request)
{
    if (m_bBusy)
        m_next = std::move(request);
    else
        Send(std::move(request));
}

void CRateCounter::Send(RateRequest request)
{
    m_bBusy = true;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_request = std::move(request);
    }
    m_cv.notify_one();
}

void CRateCounter::OnAnswered()
{
    m_wakeup.Drain();
    std::optional<RateAnswer> answer;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        answer.swap(m_answer);
    }
    if (!answer)
        return;
    m_bBusy = false;
    if (m_next) {
        RateRequest request = std::move(*m_next);
        m_next.reset();
        Send(std::move(request));
    }
    m_onAnswer(*answer);
}

// A file to open goes before the request that came with it. The reader is opened only here
// and never while m_bCounting is set, so the destructor may interrupt a count under the lock.
void CRateCounter::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this] { return m_bStop || m_openPath || m_request; });
        if (m_bStop)
            return;
        std::optional<std::string> path;
        std::optional<RateRequest> request;
        path.swap(m_openPath);
        request.swap(m_request);
        if (path) {
            lock.unlock();
            m_pWorker->Open(*path);
            lock.lock();
        }
        std::optional<RateAnswer> answer;
        if (request && !m_bStop) {
            m_bCounting = true;
            lock.unlock();
            answer = m_pWorker->Count(*request);
            lock.lock();
            m_bCounting = false;
        }
        if (answer) {
            m_answer = std::move(answer);
            m_wakeup.Signal();
        }
    }
}
