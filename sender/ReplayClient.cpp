#include "sender/ReplayClient.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/PackageHeader.h"
#include "sender/Reassembly.h"

namespace {

bool WouldBlock(int nError)
{
    return nError == EAGAIN || nError == EWOULDBLOCK;
}

// Where each whole package of the stream ends; a stream that frames cleanly ends at the last.
std::vector<std::uint64_t> PackageEnds(const ReplayStream& stream)
{
    std::vector<unsigned char> bytes;
    bytes.reserve(stream.nBytes);
    for (const ReplaySend& send : stream.sends)
        bytes.insert(bytes.end(), send.bytes.begin(), send.bytes.end());
    std::vector<std::uint64_t> ends;
    std::uint64_t nOffset = 0;
    while (bytes.size() - nOffset >= kHeaderSize) {
        const std::uint64_t nEnd =
            nOffset + kHeaderSize + DecodePackageHeader(bytes.data() + nOffset).dataLength;
        if (nEnd > bytes.size())
            break;
        ends.push_back(nEnd);
        nOffset = nEnd;
    }
    return ends;
}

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

ReplayClient::ReplayClient(const ReplayStream& stream, const sockaddr_in& addr,
                           const ReplayTiming& timing, int nTimeoutMs)
    : m_stream(stream), m_addr(addr), m_timing(timing), m_nTimeoutMs(nTimeoutMs),
      m_packageEnds(PackageEnds(stream)), m_scratch(64 * 1024)
{
}

ReplayClient::~ReplayClient()
{
    if (m_sock != INVALID_SOCKET)
        CloseSocket(m_sock);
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
        return m_nNext < m_stream.sends.size() ? m_timing.At(m_stream.sends[m_nNext].nTimeUs)
                                               : m_timing.At(m_stream.nEndUs);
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
}

void ReplayClient::Fail(const char* pszStep, int nError)
{
    m_result.strError = std::string(pszStep) + " " + AddressText(m_addr) + ":" +
                        std::to_string(AddressPort(m_addr)) + " (replaying " +
                        m_stream.strClient + " -> " + m_stream.strServer + "): " +
                        (nError != 0 ? std::strerror(nError) : "connection closed by the server");
    m_result.nSent = WholePackages(m_nBytesSent);
    m_result.finished = SendClock::now();
    m_phase = Phase::Done;
}

// A blocking connect: a remote target may hold up the other connections while it answers.
void ReplayClient::Connect()
{
    m_sock = CreateTcpSocket();
    if (m_sock == INVALID_SOCKET || ConnectSocket(m_sock, m_addr) == SOCKET_ERROR ||
        SetNonBlocking(m_sock) == SOCKET_ERROR) {
        Fail(m_sock == INVALID_SOCKET ? "socket" : "connect", LastSocketError());
        return;
    }
    SetNoDelay(m_sock);
    m_phase = Phase::Sending;
}

void ReplayClient::SendDue(SendClock::time_point now)
{
    while (m_phase == Phase::Sending && !m_bBlocked && m_nNext < m_stream.sends.size() &&
           now >= m_timing.At(m_stream.sends[m_nNext].nTimeUs)) {
        if (!SendCurrent())
            return;
    }
    if (m_phase != Phase::Sending || m_nNext < m_stream.sends.size() ||
        now < m_timing.At(m_stream.nEndUs))
        return;
    Finish(now);
    ShutdownSend(m_sock);
    m_deadline = now + std::chrono::milliseconds(m_nTimeoutMs);
    m_phase = Phase::Finishing;
}

// Writes what is left of the current segment; false when it could not all go out.
bool ReplayClient::SendCurrent()
{
    const std::vector<unsigned char>& bytes = m_stream.sends[m_nNext].bytes;
    const int n = ::SendSome(m_sock, bytes.data() + m_nDone,
                             static_cast<int>(bytes.size() - m_nDone), true);
    if (n == SOCKET_ERROR) {
        const int nError = LastSocketError();
        if (WouldBlock(nError))
            m_bBlocked = true;
        else
            Fail("send to", nError);
        return false;
    }
    m_nDone += static_cast<std::size_t>(n);
    m_nBytesSent += static_cast<std::uint64_t>(n);
    if (m_nDone < bytes.size()) {
        m_bBlocked = true;
        return false;
    }
    ++m_nNext;
    m_nDone = 0;
    return true;
}

// Takes in what the server sent; false when the connection has ended. The server closing
// before the whole stream is out is a failure; once every byte is out it is no error, even
// before the captured end of the stream.
bool ReplayClient::DrainResponses()
{
    for (;;) {
        const int n = ReceiveSome(m_sock, m_scratch.data(), static_cast<int>(m_scratch.size()),
                                  true);
        const int nError = n < 0 ? LastSocketError() : 0;
        if (n > 0) {
            m_result.nResponseBytes += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && WouldBlock(nError))
            return true;
        if (m_phase == Phase::Sending && m_nNext < m_stream.sends.size()) {
            Fail("receive from", nError);
            return false;
        }
        if (m_phase == Phase::Sending)
            Finish(SendClock::now());
        m_phase = Phase::Done;
        return false;
    }
}

void ReplayClient::Finish(SendClock::time_point now)
{
    m_result.nSent = WholePackages(m_nBytesSent);
    m_result.finished = now;
}

std::uint64_t ReplayClient::WholePackages(std::uint64_t nBytes) const
{
    return static_cast<std::uint64_t>(
        std::upper_bound(m_packageEnds.begin(), m_packageEnds.end(), nBytes) -
        m_packageEnds.begin());
}

std::string ReplayClient::SummaryLine() const
{
    const std::string whole = Counted(WholePackages(m_nBytesSent), "whole package");
    if (!m_result.strError.empty())
        return "stopped " + m_stream.strClient + " -> " + m_stream.strServer + " after " +
               std::to_string(m_nBytesSent) + " of " + Counted(m_stream.nBytes, "byte") + ", " +
               whole;
    const std::string line = "replayed " + m_stream.strClient + " -> " + m_stream.strServer +
                             ": " + Counted(m_nBytesSent, "byte") + " in " +
                             Counted(m_nNext, "segment") + ", ";
    const std::uint64_t nFramed = m_packageEnds.empty() ? 0 : m_packageEnds.back();
    if (nFramed == m_stream.nBytes && m_nBytesSent == m_stream.nBytes)
        return line + Counted(WholePackages(m_nBytesSent), "package");
    return line + whole + ", then " + Counted(m_stream.nBytes - nFramed, "byte") +
           " that end no package";
}
