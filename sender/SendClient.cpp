#include "SendClient.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "SendOptions.h"

namespace {

constexpr int kResponseSize = 10;
// Without --wait-response, responses are taken off the socket this often so that a server
// which answers is never held up by a full receive buffer.
constexpr std::uint64_t kDrainEvery = 256;
// Bytes one connection may send in a turn, so the others on its thread get theirs.
constexpr std::size_t kTurnBytes = 64 * 1024;

bool WouldBlock(int nError)
{
    return nError == EAGAIN || nError == EWOULDBLOCK;
}

}  // namespace

SendClient::SendClient(const SendOptions& options, const sockaddr_in& addr)
    : m_options(options), m_addr(addr), m_writer(options), m_scratch(64 * 1024)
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
    Stop(std::string(pszStep) + " " + AddressText(m_addr) + ":" +
         std::to_string(AddressPort(m_addr)) + ": " +
         (nError != 0 ? std::strerror(nError) : "connection closed by the server"));
}

bool SendClient::Connect()
{
    m_sock = CreateTcpSocket();
    if (m_sock == INVALID_SOCKET || ConnectSocket(m_sock, m_addr) == SOCKET_ERROR ||
        SetNonBlocking(m_sock) == SOCKET_ERROR) {
        Fail(m_sock == INVALID_SOCKET ? "socket" : "connect", LastSocketError());
        return false;
    }
    SetNoDelay(m_sock);
    return true;
}

void SendClient::Begin(SendClock::time_point start)
{
    m_start = start;
    NextPackage(start);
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
            BeginPackage();
        break;
    case Phase::Sending:
        if (bReady)
            SendSome();
        break;
    case Phase::Awaiting:
        if (bReady)
            ReceiveResponse(now);
        else if (now >= m_deadline)
            Stop("no response from " + AddressText(m_addr) + ":" +
                 std::to_string(AddressPort(m_addr)) + " within " +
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
// sees an orderly end and every response it sent is counted.
void SendClient::NextPackage(SendClock::time_point now)
{
    if (m_result.nSent >= m_options.nCount) {
        m_result.finished = SendClock::now();
        ShutdownSend(m_sock);
        m_deadline = now + std::chrono::milliseconds(m_options.nTimeoutMs);
        m_phase = Phase::Finishing;
        return;
    }
    if (m_options.dRate <= 0) {
        BeginPackage();
        return;
    }
    const std::chrono::duration<double> period(1.0 / m_options.dRate);
    m_deadline = m_start + std::chrono::duration_cast<SendClock::duration>(
                               period * double(m_result.nSent));
    m_phase = Phase::Pacing;
    if (now >= m_deadline)
        BeginPackage();
}

void SendClient::BeginPackage()
{
    m_pPackage = &m_writer.Next();
    m_nDone = 0;
    m_sent = SendClock::now();
    m_phase = Phase::Sending;
}

// Each chunk is a write of its own.
void SendClient::SendSome()
{
    std::size_t nTurn = 0;
    while (m_phase == Phase::Sending && nTurn < kTurnBytes) {
        const std::vector<unsigned char>& bytes = *m_pPackage;
        const std::size_t nChunk = m_options.nChunk != 0 ? m_options.nChunk : bytes.size();
        const std::size_t nChunkEnd = std::min(bytes.size(), (m_nDone / nChunk + 1) * nChunk);
        const int n = ::SendSome(m_sock, bytes.data() + m_nDone,
                                 static_cast<int>(nChunkEnd - m_nDone), true);
        if (n == SOCKET_ERROR) {
            const int nError = LastSocketError();
            if (!WouldBlock(nError))
                Fail("send to", nError);
            return;
        }
        m_nDone += static_cast<std::size_t>(n);
        nTurn += static_cast<std::size_t>(n);
        if (m_nDone == bytes.size())
            PackageSent();
    }
}

void SendClient::PackageSent()
{
    if (m_options.bWaitResponse) {
        m_nGot = 0;
        m_deadline = SendClock::now() + std::chrono::milliseconds(m_options.nTimeoutMs);
        m_phase = Phase::Awaiting;
        return;
    }
    ++m_result.nSent;
    if (m_result.nSent % kDrainEvery == 0 && !DrainResponses())
        return;
    NextPackage(SendClock::now());
}

void SendClient::ReceiveResponse(SendClock::time_point now)
{
    const int n = ReceiveSome(m_sock, m_scratch.data() + m_nGot, kResponseSize - m_nGot, true);
    if (n == 0)
        return Fail("response from", 0);
    if (n == SOCKET_ERROR) {
        const int nError = LastSocketError();
        if (!WouldBlock(nError))
            Fail("response from", nError);
        return;
    }
    m_nGot += n;
    if (m_nGot < kResponseSize)
        return;
    m_result.nResponseBytes += kResponseSize;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - m_sent).count();
    m_result.latenciesUs.push_back(static_cast<std::uint32_t>(us));
    ++m_result.nSent;
    NextPackage(now);
}

// Takes in every response byte that has arrived; returns the receive that ended it: 0 when
// the peer has closed, -1 with errno set otherwise.
int SendClient::ReceiveArrived()
{
    for (;;) {
        const int n = ReceiveSome(m_sock, m_scratch.data(), static_cast<int>(m_scratch.size()),
                                  true);
        if (n <= 0)
            return n;
        m_result.nResponseBytes += static_cast<std::uint64_t>(n);
    }
}

bool SendClient::DrainResponses()
{
    const int n = ReceiveArrived();
    const int nError = n == 0 ? 0 : LastSocketError();
    if (n < 0 && WouldBlock(nError))
        return true;
    Fail("receive from", nError);
    return false;
}

void SendClient::ReceiveToEnd()
{
    const int n = ReceiveArrived();
    const int nError = LastSocketError();
    if (n < 0 && WouldBlock(nError))
        return;
    if (n < 0) {
        // The error belongs to the run, its end time does not move.
        const auto finished = m_result.finished;
        Fail("receive from", nError);
        m_result.finished = finished;
    }
    m_phase = Phase::Done;
}
