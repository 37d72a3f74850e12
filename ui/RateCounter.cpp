// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/RateCounter.h"

#include "session/SessionRates.h"
#include "session/SessionReader.h"

// The counting thread's own: touched only in the calls queued to it.
struct CRateCounter::Worker {
    SessionReader reader;
    SessionRates rates{reader};
    CRateCounts counts{rates};
    bool bOpen = false;
    int nGeneration = -1;

    void Open(const std::string& path)
    {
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
            counts.Reset(request.bPerConnection, request.filter);
            nGeneration = request.nGeneration;
        }
        if (!counts.Cover(request.nFromUs, request.nToUs, request.nBucketUs, request.nLastSeq))
            answer.error = counts.LastError();
        answer.lines = counts.Lines();
        answer.nBucketUs = counts.BucketUs();
        answer.bPerConnection = counts.PerConnection();
        return answer;
    }
};

CRateCounter::CRateCounter(std::function<void(const RateAnswer&)> onAnswer, QObject* pParent)
    : QObject(pParent), m_onAnswer(std::move(onAnswer)), m_pContext(std::make_unique<QObject>()),
      m_pWorker(std::make_unique<Worker>())
{
    m_thread.setObjectName(QStringLiteral("graph counts"));
    m_pContext->moveToThread(&m_thread);
    m_thread.start();
}

CRateCounter::~CRateCounter()
{
    m_thread.quit();
    m_thread.wait();
}

void CRateCounter::Open(const std::string& path)
{
    m_pending.reset();
    QMetaObject::invokeMethod(m_pContext.get(), [pWorker = m_pWorker.get(), path] { pWorker->Open(path); });
}

void CRateCounter::Ask(RateRequest request)
{
    if (m_bBusy)
        m_pending = std::move(request);
    else
        Send(std::move(request));
}

void CRateCounter::Send(RateRequest request)
{
    m_bBusy = true;
    QMetaObject::invokeMethod(m_pContext.get(), [this, request = std::move(request)] {
        RateAnswer answer = m_pWorker->Count(request);
        QMetaObject::invokeMethod(this, [this, answer = std::move(answer)] { OnAnswer(answer); });
    });
}

void CRateCounter::OnAnswer(const RateAnswer& answer)
{
    m_bBusy = false;
    if (m_pending) {
        RateRequest request = std::move(*m_pending);
        m_pending.reset();
        Send(std::move(request));
    }
    m_onAnswer(answer);
}
