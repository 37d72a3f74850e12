// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/ClientAnswers.h"

#include "platform/Socket.h"
#include "server/RunClock.h"

const unsigned char* ClientAnswers::ZeroBytes()
{
    static const unsigned char buf1[kResponseBufSize] = {};
    return buf1;
}

void ClientAnswers::Clear()
{
    m_nOwedBytes = 0;
    m_answers.clear();
    m_nAnswerSent = 0;
    m_delayed.clear();
    m_nDelayedBytes = 0;
}

int ClientAnswers::MsToFirstDue(std::uint32_t dwNow) const
{
    return MsLeft(m_delayed.front().dwQueuedTick, m_delayed.front().nDelayMs, dwNow);
}

void ClientAnswers::OweZeros(int nPackages)
{
    const std::size_t nBytes = static_cast<std::size_t>(nPackages) * kResponseSize;
    if (m_nAnswerSent < m_answers.size())
        m_answers.insert(m_answers.end(), nBytes, 0);
    else
        m_nOwedBytes += static_cast<long long>(nBytes);
}

void ClientAnswers::OweBytes(const unsigned char* p, std::size_t n)
{
    m_answers.insert(m_answers.end(), p, p + n);
}

void ClientAnswers::QueueRuleAnswers(const PackageFramer& framer, const unsigned char* pChunk,
                                     int nSize, const ResponseRules& rules,
                                     const ReplyInput& client, unsigned char* pReply)
{
    PackageFramer probe = framer;
    probe.Feed(pChunk, static_cast<std::size_t>(nSize), [&](const unsigned char* pPackage) {
        QueueRuleAnswer(rules, ReplyInput{pPackage, client.sender, client.nConnection}, pReply);
    });
}

void ClientAnswers::QueueRuleAnswer(const ResponseRules& rules, const ReplyInput& input,
                                    unsigned char* pReply)
{
    const ResponseRule* pRule = rules.Match(input);
    if (pRule == nullptr)
        return;
    const std::size_t nSize = ResponseRules::BuildReply(*pRule, input, pReply);
    if (nSize == 0)
        return;
    if (pRule->nDelayMs == 0) {
        m_answers.insert(m_answers.end(), pReply, pReply + nSize);
        return;
    }
    DelayedAnswer answer{GetTickCount(), static_cast<std::uint32_t>(pRule->nDelayMs),
                         std::vector<unsigned char>(pReply, pReply + nSize)};
    // The queue is in due order, and a client may have tens of thousands of answers waiting:
    // a search through all of them for each package would hold up the worker's every client.
    const std::uint32_t dwNow = answer.dwQueuedTick;
    const auto it = std::upper_bound(
        m_delayed.begin(), m_delayed.end(), answer.nDelayMs,
        [&](std::uint32_t nDelayMs, const DelayedAnswer& d) {
            return static_cast<std::uint32_t>(MsLeft(d.dwQueuedTick, d.nDelayMs, dwNow)) > nDelayMs;
        });
    m_nDelayedBytes += nSize;
    m_delayed.insert(it, std::move(answer));
}

void ClientAnswers::ReleaseDue(std::uint32_t dwNow)
{
    while (!m_delayed.empty() && MsToFirstDue(dwNow) == 0) {
        const std::vector<unsigned char>& bytes = m_delayed.front().bytes;
        m_answers.insert(m_answers.end(), bytes.begin(), bytes.end());
        m_nDelayedBytes -= bytes.size();
        m_delayed.pop_front();
    }
}

// A client that always reads a little keeps the queue from emptying; what it has taken
// goes, so the queue stays within the bound.
void ClientAnswers::TrimSent()
{
    if (m_nAnswerSent > m_answers.size() / 2) {
        m_answers.erase(m_answers.begin(), m_answers.begin() + static_cast<long>(m_nAnswerSent));
        m_nAnswerSent = 0;
    }
}
