// SPDX-License-Identifier: GPL-3.0-or-later
#include "sender/ReplayClient.h"

#include <poll.h>

#include <cstring>

namespace {

std::string Counted(std::uint64_t n, const char* pszThing)
{
    return std::to_string(n) + " " + pszThing + (n == 1 ? "" : "s");
}

}  // namespace

SendClock::time_point ReplayTiming::At(std::int64_t nTimeUs) const
{
    if (bNoDelay || nTimeUs <= nFirstUs)
        return start;
    const std::chrono::duration<double, std::micro> gap(static_cast<double>(nTimeUs - nFirstUs) /
                                                        dSpeed);
    return start + std::chrono::duration_cast<SendClock::duration>(gap);
}

ReplayClient::ReplayClient(const ReplayStream& stream, const SendTarget& target,
                           const ReplayTiming& timing, int nTimeoutMs)
    : m_stream(stream), m_target(target), m_timing(timing), m_nTimeoutMs(nTimeoutMs),
      m_builder(stream.startSeq)
{
}

ReplayClient::~ReplayClient()
{
    CloseNow();
}

// A finished connection gives its descriptor back at once, so that only connections open at
// the same time hold one.
void ReplayClient::CloseNow()
{
    if (m_sock != INVALID_SOCKET)
        CloseSocket(m_sock);
    m_sock = INVALID_SOCKET;
}

std::uint64_t ReplayClient::Add(const CapturedSegment& s)
{
    const std::size_t nBefore = m_sends.size();
    m_builder.Add(s, m_sends);
    std::uint64_t nAdded = 0;
    for (std::size_t i = nBefore; i < m_sends.size(); ++i)
        nAdded += m_sends[i].bytes.size();
    m_nQueued += nAdded;
    return nAdded;
}

bool ReplayClient::AllSent() const
{
    return m_sends.empty() && (m_bInputEnded || m_nBytesSent >= m_stream.nBytes);
}

short ReplayClient::Events() const
{
    switch (m_phase) {
    case Phase::Sending: return static_cast<short>(POLLIN | (m_bBlocked ? POLLOUT : 0));
    case Phase::Finishing: return POLLIN;
    default: return 0;
    }
}

SendClock::time_point ReplayClient::Deadline() const
{
    switch (m_phase) {
    case Phase::Waiting: return m_timing.At(m_stream.nFirstUs);
    case Phase::Sending:
        if (m_bBlocked)
            return SendClock::time_point::max();
        if (!m_sends.empty())
            return m_timing.At(m_sends.front().nTimeUs);
        // Until more of the capture is read, the reader's deadline is the one that counts.
        return AllSent() ? m_timing.At(m_stream.nEndUs) : SendClock::time_point::max();
    case Phase::Finishing: return m_deadline;
    case Phase::Done: break;
    }
    return SendClock::time_point::max();
}

void ReplayClient::Step(short nReady, SendClock::time_point now)
{
    switch (m_phase) {
    case Phase::Waiting:
        if (now >= m_timing.At(m_stream.nFirstUs))
            Connect();
        if (m_phase == Phase::Sending)
            SendDue(now);
        break;
    case Phase::Sending:
        if ((nReady & (POLLIN | POLLERR | POLLHUP)) != 0 && !DrainResponses())
            return;
        if ((nReady & POLLOUT) != 0)
            m_bBlocked = false;
        SendDue(now);
        break;
    case Phase::Finishing:
        if ((nReady & (POLLIN | POLLERR | POLLHUP)) != 0)
            DrainResponses();
        if (m_phase == Phase::Finishing && now >= m_deadline)
            m_phase = Phase::Done;  // a server that keeps the connection open is no error
        break;
    case Phase::Done: break;
    }
    if (m_phase == Phase::Done)
        CloseNow();
}

void ReplayClient::Fail(const char* pszStep, int nError)
{
    m_result.strError = std::string(pszStep) + " " + m_target.Text() + " (replaying " +
                        m_stream.strClient + " -> " + m_stream.strServer + "): " +
                        (nError != 0 ? std::strerror(nError) : "connection closed by the server");
    if (nError == EMFILE || nError == ENFILE)
        m_result.strError += " (more connections open at once than descriptors allowed; "
                             "raise the limit with ulimit -n)";
    m_result.nSent = m_nPackages;
    m_result.finished = SendClock::now();
    m_phase = Phase::Done;
}

// A blocking connect: a remote target may hold up the other connections while it answers.
void ReplayClient::Connect()
{
    const ConnectResult connected = ConnectToTarget(m_target);
    m_sock = connected.sock;
    if (m_sock == INVALID_SOCKET)
        return Fail(connected.pszStep, connected.nError);
    m_phase = Phase::Sending;
}

void ReplayClient::SendDue(SendClock::time_point now)
{
    while (m_phase == Phase::Sending && !m_bBlocked && !m_sends.empty() &&
           now >= m_timing.At(m_sends.front().nTimeUs)) {
        if (!SendCurrent())
            return;
    }
    if (m_phase != Phase::Sending || !AllSent() || now < m_timing.At(m_stream.nEndUs))
        return;
    Finish();
    ShutdownSend(m_sock);
    m_deadline = SendClock::now() + std::chrono::milliseconds(m_nTimeoutMs);
    m_phase = Phase::Finishing;
}

// Writes what is left of the front send; false when it could not all go out.
bool ReplayClient::SendCurrent()
{
    const std::vector<unsigned char>& bytes = m_sends.front().bytes;
    const int n = ::SendSome(m_sock, bytes.data() + m_nDone,
                             static_cast<int>(bytes.size() - m_nDone), true);
    if (n == SOCKET_ERROR) {
        const int nError = LastSocketError();
        if (IsWouldBlock(nError))
            m_bBlocked = true;
        else
            Fail("send to", nError);
        return false;
    }
    m_framer.Feed(bytes.data() + m_nDone, static_cast<std::size_t>(n),
                  [this](const unsigned char*) { ++m_nPackages; });
    m_nDone += static_cast<std::size_t>(n);
    m_nBytesSent += static_cast<std::uint64_t>(n);
    m_nQueued -= static_cast<std::uint64_t>(n);
    if (m_nDone < bytes.size()) {
        m_bBlocked = true;
        return false;
    }
    m_sends.pop_front();
    ++m_nSegments;
    m_nDone = 0;
    return true;
}

// Takes in what the server sent; false when the connection has ended. The server closing
// before the whole stream is out is a failure; once every byte is out it is no error, even
// before the captured end of the stream.
bool ReplayClient::DrainResponses()
{
    const int n = DrainSocket(m_sock, m_result.nResponseBytes);
    const int nError = n < 0 ? LastSocketError() : 0;
    if (n < 0 && IsWouldBlock(nError))
        return true;
    if (m_phase == Phase::Sending && !AllSent()) {
        Fail("receive from", nError);
        return false;
    }
    if (m_phase == Phase::Sending)
        Finish();
    m_phase = Phase::Done;
    return false;
}

// The run's time includes the sending: the end is taken after the last send.
void ReplayClient::Finish()
{
    m_result.nSent = m_nPackages;
    m_result.finished = SendClock::now();
}

std::string ReplayClient::SummaryLine() const
{
    const std::string whole = Counted(m_nPackages, "whole package");
    const std::string ends = m_stream.strClient + " -> " + m_target.Text();
    if (!m_result.strError.empty())
        return "stopped " + ends + " after " + std::to_string(m_nBytesSent) + " of " +
               Counted(m_stream.nBytes, "byte") + ", " + whole;
    const std::string line = "replayed " + ends + ": " + Counted(m_nBytesSent, "byte") + " in " +
                             Counted(m_nSegments, "segment") + ", ";
    if (!m_framer.InPackage())
        return line + Counted(m_nPackages, "package");
    return line + whole + ", then " + Counted(m_framer.PendingBytes(), "byte") +
           " that end no package";
}
