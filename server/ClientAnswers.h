// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What one client is owed: the 10 zero bytes per package (only counted), the answers of the
// response rules, those a rule's delay holds back, and the operator's sent bytes, in the
// order they were owed. Runs on the worker that holds the client and takes no lock; the
// worker's send callback is what takes the run's lock (for the capture).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "protocol/PackageFramer.h"
#include "protocol/ResponseRules.h"

// An answer that a rule's delay_ms holds back until its tick.
struct DelayedAnswer {
    std::uint32_t dwQueuedTick = 0;
    std::uint32_t nDelayMs = 0;
    std::vector<unsigned char> bytes;
};

class ClientAnswers {
public:
    static constexpr int kResponseSize = 10;
    // Owed zero bytes go out up to this many bytes per send.
    static constexpr int kResponseBufSize = 3072;
    // A client owed this many answer bytes of the rules that are due is not read from until it
    // has taken some: the bound on what it is owed is this plus the answers to one receive.
    static constexpr std::size_t kMaxOwedAnswerBytes = 256 * 1024;
    // Answers a delay holds back are not owed yet; they are bounded apart, per client, so that
    // a client that reads everything is never held up by answers it cannot take yet.
    static constexpr std::size_t kMaxDelayedAnswers = 65536;
    static constexpr std::size_t kMaxDelayedBytes = 16 * 1024 * 1024;

    void Clear();
    // Answer bytes due and not yet sent; the zero bytes and the delayed answers do not count.
    std::size_t OwedAnswerBytes() const { return m_answers.size() - m_nAnswerSent; }
    // True while the client is owed too much to be read from (either bound above).
    bool HoldsReading() const
    {
        return OwedAnswerBytes() >= kMaxOwedAnswerBytes || m_delayed.size() >= kMaxDelayedAnswers ||
               m_nDelayedBytes >= kMaxDelayedBytes;
    }
    bool OwesBytes() const { return m_nOwedBytes > 0 || m_nAnswerSent < m_answers.size(); }
    bool HasDelayed() const { return !m_delayed.empty(); }
    // Of the first delayed answer to fall due; only with HasDelayed.
    int MsToFirstDue(std::uint32_t dwNow) const;

    // The zero bytes are only counted; behind queued answer bytes they queue as bytes, so
    // that the order stays.
    void OweZeros(int nPackages);
    void OweBytes(const unsigned char* p, std::size_t n);
    // The chunk's packages are framed a second time, on a copy of the framer, so that every
    // answer is queued before the first of their rows is shown. `pReply` is scratch of
    // kMaxReplySize bytes.
    void QueueRuleAnswers(const PackageFramer& framer, const unsigned char* pChunk, int nSize,
                          const ResponseRules& rules, const ReplyInput& client,
                          unsigned char* pReply);
    // Due answers join the owed bytes.
    void ReleaseDue(std::uint32_t dwNow);

    // Never waits for a peer that does not read: what `sendPiece` cannot send now stays owed.
    // sendPiece(p, n) returns the bytes sent, 0 when the send buffer is full, or the error
    // code negated. Returns the error code of a failed send, else 0.
    template <class SendPiece>
    int SendOwed(SendPiece&& sendPiece);

private:
    static const unsigned char* ZeroBytes();
    void QueueRuleAnswer(const ResponseRules& rules, const ReplyInput& input, unsigned char* pReply);
    void TrimSent();

    long long m_nOwedBytes = 0;  // zero response bytes that a full send buffer held back
    // Bytes owed after those zero bytes, from m_nAnswerSent on.
    std::vector<unsigned char> m_answers;
    std::size_t m_nAnswerSent = 0;
    std::deque<DelayedAnswer> m_delayed;  // by due tick
    std::size_t m_nDelayedBytes = 0;
};

template <class SendPiece>
int ClientAnswers::SendOwed(SendPiece&& sendPiece)
{
    while (m_nOwedBytes > 0) {
        const std::size_t nChunk =
            static_cast<std::size_t>(std::min<long long>(m_nOwedBytes, kResponseBufSize));
        const int n = sendPiece(ZeroBytes(), nChunk);
        if (n <= 0)
            return -n;
        m_nOwedBytes -= n;
    }
    while (m_nAnswerSent < m_answers.size()) {
        const int n = sendPiece(m_answers.data() + m_nAnswerSent, m_answers.size() - m_nAnswerSent);
        if (n <= 0) {
            TrimSent();
            return -n;
        }
        m_nAnswerSent += static_cast<std::size_t>(n);
    }
    m_answers.clear();
    m_nAnswerSent = 0;
    return 0;
}
