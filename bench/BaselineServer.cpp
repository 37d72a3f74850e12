// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/BaselineServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Counts packages arriving on loopback TCP connections with little other work and notes when the
// last client has delivered its share. The constructor opens the listener, Start launches the
// accept thread, and that thread gives each connection a slot and a thread of its own, which reads
// in one of two ways and reports to Count. The counts are atomics written by their own threads;
// the slot list and the finish are shared under the mutex. The destructor shuts the sockets down
// to wake and join the threads.
constexpr int kHeaderBytes = 24;
constexpr int kMaxPackageBytes = kHeaderBytes + 65535;
constexpr std::size_t kLimitReceiveBytes = 256 * 1024;
constexpr int kResponseBytes = 10;

// Port 0 in `addr` lets the kernel choose a free port, which getsockname then reads back; a
// failure ends the program.
int OpenLoopbackListener(std::uint16_t& nPort)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof addr;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(s, 128) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
        std::perror("baseline listener");
        std::exit(1);
    }
    nPort = ntohs(addr.sin_port);
    return s;
}

// The length is little-endian at offset 22: bytes E8 03 give 232 + 3 * 256 = 1000.
int DataLength(const unsigned char* pHeader)
{
    return pHeader[22] | (pHeader[23] << 8);
}

// A send may take only part of the bytes, so the loop goes on from there; zero bytes succeed
// without a call.
bool SendAll(int s, const unsigned char* pBytes, std::size_t nBytes)
{
    while (nBytes > 0) {
        const ssize_t n = ::send(s, pBytes, nBytes, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        pBytes += n;
        nBytes -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

CBaselineServer::CBaselineServer(ReaderKind kind, bool bRespond)
    : m_kind(kind), m_bRespond(bRespond)
{
    m_sockListen = OpenLoopbackListener(m_nPort);
}

// A shut-down socket ends the blocking accept or receive that waits on it.
CBaselineServer::~CBaselineServer()
{
    m_bExit = true;
    ::shutdown(m_sockListen, SHUT_RDWR);
    // Joined first, so that no slot is added while the list is walked without the mutex.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    for (const std::unique_ptr<ClientSlot>& pSlot : m_clients) {
        ::shutdown(pSlot->sock, SHUT_RDWR);
        pSlot->thread.join();
        ::close(pSlot->sock);
    }
    ::close(m_sockListen);
}

// Call it once: the targets are set before the thread exists, so the client threads read them
// without a lock.
void CBaselineServer::Start(int nClients, long long nPerClient)
{
    m_nClients = nClients;
    m_nPerClient = nPerClient;
    m_acceptThread = std::thread([this] { AcceptClients(); });
}

bool CBaselineServer::WaitDone(int nTimeoutMs)
{
    std::unique_lock lock(m_mutex);
    return m_cvDone.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [this] { return m_bDone; });
}

long long CBaselineServer::Received() const
{
    std::lock_guard lock(m_mutex);
    long long nTotal = 0;
    for (const std::unique_ptr<ClientSlot>& pSlot : m_clients)
        nTotal += pSlot->nPackages.load(std::memory_order_relaxed);
    return nTotal;
}

void CBaselineServer::AcceptClients()
{
    while (!m_bExit) {
        const int s = ::accept(m_sockListen, nullptr, nullptr);
        if (s < 0)
            continue;
        std::lock_guard lock(m_mutex);
        // The slot is held by pointer, so the reference its thread keeps survives growth of the
        // vector.
        ClientSlot& slot = *m_clients.emplace_back(std::make_unique<ClientSlot>());
        slot.sock = s;
        slot.thread = std::thread([this, &slot] { Serve(slot); });
    }
}

void CBaselineServer::Serve(ClientSlot& slot)
{
    if (m_kind == ReaderKind::Minimal)
        ServeMinimal(slot);
    else
        ServeLimit(slot);
    ::shutdown(slot.sock, SHUT_RDWR);
}

void CBaselineServer::ServeMinimal(ClientSlot& slot)
{
    static constexpr unsigned char kResponse[kResponseBytes] = {};
    std::vector<unsigned char> buf(kMaxPackageBytes);
    for (;;) {
        if (::recv(slot.sock, buf.data(), kHeaderBytes, MSG_WAITALL) != kHeaderBytes)
            return;
        const int nData = DataLength(buf.data());
        if (nData > 0 && ::recv(slot.sock, buf.data() + kHeaderBytes, nData, MSG_WAITALL) != nData)
            return;
        if (m_bRespond && ::send(slot.sock, kResponse, kResponseBytes, MSG_NOSIGNAL) != kResponseBytes)
            return;
        Count(slot, 1);
    }
}

// `nAt` walks the received bytes; an unfinished header is moved to the front for the next
// receive, and `nDataLeft` carries what is still owed of a package's data.
void CBaselineServer::ServeLimit(ClientSlot& slot)
{
    std::vector<unsigned char> buf(kLimitReceiveBytes);
    std::vector<unsigned char> responses;
    std::size_t nKept = 0;
    std::size_t nDataLeft = 0;
    for (;;) {
        const ssize_t n = ::recv(slot.sock, buf.data() + nKept, buf.size() - nKept, 0);
        if (n <= 0)
            return;
        const std::size_t nEnd = nKept + static_cast<std::size_t>(n);
        std::size_t nAt = 0;
        long long nDone = 0;
        // With 16 data bytes a package takes 40 bytes: 100 received bytes hold two, and the 20
        // left over, less than a header, become `nKept`. The next receive is appended behind them.
        for (;;) {
            if (nDataLeft > 0) {
                const std::size_t nTake = std::min(nDataLeft, nEnd - nAt);
                nAt += nTake;
                nDataLeft -= nTake;
                if (nDataLeft > 0)
                    break;
                ++nDone;
            } else if (nEnd - nAt >= kHeaderBytes) {
                nDataLeft = static_cast<std::size_t>(DataLength(buf.data() + nAt));
                nAt += kHeaderBytes;
                // Without data the header completes the package; the branch above would never
                // count it.
                nDone += nDataLeft == 0 ? 1 : 0;
            } else {
                break;
            }
        }
        nKept = nEnd - nAt;
        std::memmove(buf.data(), buf.data() + nAt, nKept);
        responses.assign(static_cast<std::size_t>(m_bRespond ? nDone * kResponseBytes : 0), 0);
        if (!SendAll(slot.sock, responses.data(), responses.size()))
            return;
        Count(slot, nDone);
    }
}

void CBaselineServer::Count(ClientSlot& slot, long long nPackages)
{
    if (nPackages == 0)
        return;
    const long long nBefore = slot.nPackages.load(std::memory_order_relaxed);
    slot.nPackages.store(nBefore + nPackages, std::memory_order_relaxed);
    // Only the call that crosses the target goes on, and of those only the last client's: with
    // 1000 wanted, 990 + 15 crosses, and later calls find `nBefore` at 1005 or more.
    if (nBefore >= m_nPerClient || nBefore + nPackages < m_nPerClient
        || m_nClientsDone.fetch_add(1) + 1 != m_nClients)
        return;
    std::lock_guard lock(m_mutex);
    // Set under the mutex before the flag, so whoever has seen WaitDone return true can read the
    // time without a lock.
    m_tDone = Clock::now();
    m_bDone = true;
    m_cvDone.notify_all();
}
