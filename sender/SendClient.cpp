// SPDX-License-Identifier: GPL-3.0-or-later
#include "sender/SendClient.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sender/SendOptions.h"

namespace {

constexpr std::size_t kResponseSize = 10;
// Without --wait-response, responses are taken off the socket this often so that a server
// which answers is never held up by a full receive buffer.
constexpr std::uint64_t kDrainEvery = 256;
// Bytes one connection may send in a turn, so the others on its thread get theirs.
constexpr std::size_t kTurnBytes = 64 * 1024;

}  // namespace

SendClient::SendClient(const SendOptions& options, const SendTarget& target)
    : m_options(options),
      m_target(target),
      m_writer(options),
      m_nPackageSize(kHeaderSize + options.data.size()),
      m_scratch(64 * 1024)
{
}

SendClient::~SendClient()
{
    if (m_sock != INVALID_SOCKET)
        CloseSocket(m_sock);
}

void SendClient::Stop(std::string strError)
{
    m_result.strError = std::move(strError);
    m_result.finished = SendClock::now();
    m_phase = Phase::Done;
}

void SendClient::Fail(const char* pszStep, int nError)
{
    Stop(std::string(pszStep) + " " + m_target.Text() + ": " +
         (nError != 0 ? std::strerror(nError) : "connection closed by the server"));
}

bool SendClient::Connect()
{
    const ConnectResult connected = ConnectToTarget(m_target);
    m_sock = connected.sock;
    if (m_sock == INVALID_SOCKET)
        Fail(connected.pszStep, connected.nError);
    return m_sock != INVALID_SOCKET;
}

void SendClient::Begin(SendClock::time_point start)
{
    m_start = start;
    NextBatch(start);
}

short SendClient::Events() const
{
    switch (m_phase) {
    case Phase::Sending: return POLLOUT;
    case Phase::Awaiting:
    case Phase::Finishing: return POLLIN;
    default: return 0;
    }
}

SendClock::time_point SendClient::Deadline() const
{
    return m_phase == Phase::Sending || m_phase == Phase::Done ? SendClock::time_point::max()
                                                               : m_deadline;
}

void SendClient::Step(short nReady, SendClock::time_point now)
{
    const bool bReady = (nReady & (Events() | POLLERR | POLLHUP)) != 0;
    switch (m_phase) {
    case Phase::Pacing:
        if (now >= m_deadline)
            BeginBatch();
        break;
    case Phase::Sending:
        if (bReady)
            WriteBatch();
        break;
    case Phase::Awaiting:
        if (bReady)
            ReceiveResponse(now);
        else if (now >= m_deadline)
            Stop("no response from " + m_target.Text() + " within " +
                 std::to_string(m_options.nTimeoutMs) + " ms");
        break;
    case Phase::Finishing:
        // A server that keeps the connection open past the time-out is left without an error.
        if (bReady)
            ReceiveToEnd();
        else if (now >= m_deadline)
            m_phase = Phase::Done;
        break;
    case Phase::Done: break;
    }
}

// Ends the stream after the last package and reads on until the server closes, so that it
// sees an orderly end and every response it sent is counted. Pacing counts packages: a batch
// is due when its first package is.
void SendClient::NextBatch(SendClock::time_point now)
{
    if (m_result.nSent >= m_options.nCount) {
        m_result.finished = SendClock::now();
        ShutdownSend(m_sock);
        m_deadline = now + std::chrono::milliseconds(m_options.nTimeoutMs);
        m_phase = Phase::Finishing;
        return;
    }
    if (m_options.dRate <= 0) {
        BeginBatch();
        return;
    }
    const std::chrono::duration<double> period(1.0 / m_options.dRate);
    m_deadline = m_start + std::chrono::duration_cast<SendClock::duration>(
                               period * double(m_result.nSent));
    m_phase = Phase::Pacing;
    if (now >= m_deadline)
        BeginBatch();
}

void SendClient::BeginBatch()
{
    m_nBatchFirst = m_result.nSent;
    m_nBatchPackages = static_cast<std::size_t>(
        std::min<std::uint64_t>(m_options.nBatch, m_options.nCount - m_result.nSent));
    m_batch.clear();
    for (std::size_t i = 0; i < m_nBatchPackages; ++i) {
        const std::vector<unsigned char>& package = m_writer.Next();
        m_batch.insert(m_batch.end(), package.begin(), package.end());
    }
    m_nDone = 0;
    m_sent = SendClock::now();
    m_phase = Phase::Sending;
}

// Each chunk is a write of its own. A package counts as sent once its last byte is written,
// so a failure or a missing response later leaves it counted.
void SendClient::WriteBatch()
{
    std::size_t nTurn = 0;
    while (m_phase == Phase::Sending && nTurn < kTurnBytes) {
        const std::size_t nChunk = m_options.nChunk != 0 ? m_options.nChunk : m_batch.size();
        const std::size_t nChunkEnd = std::min(m_batch.size(), (m_nDone / nChunk + 1) * nChunk);
        const int n = SendSome(m_sock, m_batch.data() + m_nDone,
                               static_cast<int>(nChunkEnd - m_nDone), true);
        if (n == SOCKET_ERROR) {
            const int nError = LastSocketError();
            if (!IsWouldBlock(nError))
                Fail("send to", nError);
            return;
        }
        m_nDone += static_cast<std::size_t>(n);
        nTurn += static_cast<std::size_t>(n);
        m_result.nSent = m_nBatchFirst + m_nDone / m_nPackageSize;
        if (m_nDone == m_batch.size())
            BatchSent();
    }
}

void SendClient::BatchSent()
{
    if (m_options.bWaitResponse) {
        m_nGot = 0;
        m_deadline = SendClock::now() + std::chrono::milliseconds(m_options.nTimeoutMs);
        m_phase = Phase::Awaiting;
        return;
    }
    if (m_result.nSent - m_nDrainedAt >= kDrainEvery) {
        m_nDrainedAt = m_result.nSent;
        if (!DrainResponses())
            return;
    }
    NextBatch(SendClock::now());
}

// One response per package of the batch; each that completes is one latency sample, timed
// from the batch's first write, and gives the next one the whole time-out again.
void SendClient::ReceiveResponse(SendClock::time_point now)
{
    const std::size_t nWanted = kResponseSize * m_nBatchPackages;
    const int n = ReceiveSome(m_sock, m_scratch.data(),
                              static_cast<int>(std::min(nWanted - m_nGot, m_scratch.size())),
                              true);
    if (n == 0)
        return Fail("response from", 0);
    if (n == SOCKET_ERROR) {
        const int nError = LastSocketError();
        if (!IsWouldBlock(nError))
            Fail("response from", nError);
        return;
    }
    const std::size_t nBefore = m_nGot / kResponseSize;
    m_nGot += static_cast<std::size_t>(n);
    const std::size_t nAnswered = m_nGot / kResponseSize;
    if (nAnswered == nBefore)
        return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - m_sent).count();
    m_result.latenciesUs.insert(m_result.latenciesUs.end(), nAnswered - nBefore,
                                static_cast<std::uint32_t>(us));
    m_result.nResponseBytes += (nAnswered - nBefore) * kResponseSize;
    m_deadline = now + std::chrono::milliseconds(m_options.nTimeoutMs);
    if (m_nGot == nWanted)
        NextBatch(now);
}

// Takes in every response byte that has arrived; returns the receive that ended it: 0 when
// the peer has closed, -1 with errno set otherwise.
int SendClient::ReceiveArrived()
{
    return DrainSocket(m_sock, m_result.nResponseBytes);
}

bool SendClient::DrainResponses()
{
    const int n = ReceiveArrived();
    const int nError = n == 0 ? 0 : LastSocketError();
    if (n < 0 && IsWouldBlock(nError))
        return true;
    Fail("receive from", nError);
    return false;
}

void SendClient::ReceiveToEnd()
{
    const int n = ReceiveArrived();
    const int nError = LastSocketError();
    if (n < 0 && IsWouldBlock(nError))
        return;
    if (n < 0) {
        // The error belongs to the run, its end time does not move.
        const auto finished = m_result.finished;
        Fail("receive from", nError);
        m_result.finished = finished;
    }
    m_phase = Phase::Done;
}
