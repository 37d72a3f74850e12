#include "SendClient.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include "SendOptions.h"

namespace {

constexpr int kResponseSize = 10;
// Without --wait-response, responses are taken off the socket this often so that a server
// which answers is never held up by a full receive buffer.
constexpr std::uint64_t kDrainEvery = 256;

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

bool SendClient::Fail(const char* pszStep, int nError)
{
    m_result.strError = std::string(pszStep) + " " + AddressText(m_addr) + ":" +
                        std::to_string(AddressPort(m_addr)) + ": " +
                        (nError != 0 ? std::strerror(nError) : "connection closed by the server");
    return false;
}

bool SendClient::Connect()
{
    m_sock = CreateTcpSocket();
    if (m_sock == INVALID_SOCKET)
        return Fail("socket", LastSocketError());
    if (ConnectSocket(m_sock, m_addr) == SOCKET_ERROR)
        return Fail("connect", LastSocketError());
    SetNoDelay(m_sock);
    SetReceiveTimeout(m_sock, m_options.nTimeoutMs);
    return true;
}

void SendClient::Run(SendClock::time_point start)
{
    const bool bPaced = m_options.dRate > 0;
    const std::chrono::duration<double> period(bPaced ? 1.0 / m_options.dRate : 0.0);
    for (std::uint64_t i = 0; i < m_options.nCount; ++i) {
        if (bPaced)
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<SendClock::duration>(period * double(i)));
        if (!SendPackage(m_writer.Next()))
            break;
        ++m_result.nSent;
    }
    m_result.finished = SendClock::now();
    if (m_result.strError.empty())
        FinishConnection();
}

bool SendClient::SendPackage(const std::vector<unsigned char>& bytes)
{
    const auto sent = SendClock::now();
    const std::size_t nChunk = m_options.nChunk != 0 ? m_options.nChunk : bytes.size();
    for (std::size_t nDone = 0; nDone < bytes.size(); nDone += nChunk) {
        if (!SendAll(bytes.data() + nDone, std::min(nChunk, bytes.size() - nDone)))
            return false;
    }
    if (!m_options.bWaitResponse)
        return (m_result.nSent + 1) % kDrainEvery != 0 || DrainResponses();
    if (!AwaitResponse())
        return false;
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(SendClock::now() - sent).count();
    m_result.latenciesUs.push_back(static_cast<std::uint32_t>(us));
    return true;
}

bool SendClient::SendAll(const unsigned char* p, std::size_t nLen)
{
    while (nLen > 0) {
        const int n = SendSome(m_sock, p, static_cast<int>(nLen));
        if (n == SOCKET_ERROR)
            return Fail("send to", LastSocketError());
        p += n;
        nLen -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SendClient::AwaitResponse()
{
    int nGot = 0;
    while (nGot < kResponseSize) {
        const int n = ReceiveSome(m_sock, m_scratch.data() + nGot, kResponseSize - nGot);
        if (n == 0)
            return Fail("response from", 0);
        if (n == SOCKET_ERROR) {
            const int nError = LastSocketError();
            if (nError == EAGAIN || nError == EWOULDBLOCK) {
                m_result.strError = "no response from " + AddressText(m_addr) + ":" +
                                    std::to_string(AddressPort(m_addr)) + " within " +
                                    std::to_string(m_options.nTimeoutMs) + " ms";
                return false;
            }
            return Fail("response from", nError);
        }
        nGot += n;
    }
    m_result.nResponseBytes += kResponseSize;
    return true;
}

bool SendClient::DrainResponses()
{
    for (;;) {
        const int n = ReceiveSome(m_sock, m_scratch.data(), static_cast<int>(m_scratch.size()),
                                  true);
        if (n > 0) {
            m_result.nResponseBytes += static_cast<std::uint64_t>(n);
            continue;
        }
        const int nError = n == 0 ? 0 : LastSocketError();
        if (n < 0 && (nError == EAGAIN || nError == EWOULDBLOCK))
            return true;
        return Fail("receive from", nError);
    }
}

// Ends the stream and reads on until the server closes, so that it sees an orderly end after
// the last package and every response it sent is counted. A server that keeps the connection
// open past the time-out is left without an error.
void SendClient::FinishConnection()
{
    ShutdownSend(m_sock);
    for (;;) {
        const int n = ReceiveSome(m_sock, m_scratch.data(), static_cast<int>(m_scratch.size()));
        if (n <= 0) {
            const int nError = LastSocketError();
            if (n < 0 && nError != EAGAIN && nError != EWOULDBLOCK)
                Fail("receive from", nError);
            return;
        }
        m_result.nResponseBytes += static_cast<std::uint64_t>(n);
    }
}
