#include "bench/BaselineServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kHeaderBytes = 24;
constexpr int kMaxPackageBytes = kHeaderBytes + 65535;

int OpenLoopbackListener(std::uint16_t& nPort)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof addr;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(s, 64) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
        std::perror("baseline listener");
        std::exit(1);
    }
    nPort = ntohs(addr.sin_port);
    return s;
}

}  // namespace

CBaselineServer::CBaselineServer(bool bRespond)
    : m_bRespond(bRespond)
{
    m_sockListen = OpenLoopbackListener(m_nPort);
}

CBaselineServer::~CBaselineServer()
{
    m_bExit = true;
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_sockListen);
}

void CBaselineServer::Start(long long nExpected)
{
    m_nExpected = nExpected;
    m_thread = std::thread([this] { Serve(); });
}

bool CBaselineServer::WaitDone(int nTimeoutMs)
{
    std::unique_lock lock(m_mutex);
    return m_cvDone.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [this] { return m_bDone; });
}

// One poll over the listener and every client; a readable client yields one whole package.
void CBaselineServer::Serve()
{
    std::vector<pollfd> fds{{m_sockListen, POLLIN, 0}};
    while (!m_bExit) {
        if (::poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        for (std::size_t i = fds.size(); i-- > 1;) {
            if (fds[i].revents != 0 && !ReadPackage(fds[i].fd)) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
            }
        }
        if (fds[0].revents & POLLIN) {
            int s = ::accept(m_sockListen, nullptr, nullptr);
            if (s >= 0)
                fds.push_back({s, POLLIN, 0});
        }
    }
    for (std::size_t i = 1; i < fds.size(); ++i)
        ::close(fds[i].fd);
}

bool CBaselineServer::ReadPackage(int s)
{
    static thread_local unsigned char buf[kMaxPackageBytes];
    if (::recv(s, buf, kHeaderBytes, MSG_WAITALL) != kHeaderBytes)
        return false;
    const int nData = buf[22] | (buf[23] << 8);
    if (nData > 0 && ::recv(s, buf + kHeaderBytes, nData, MSG_WAITALL) != nData)
        return false;
    if (m_bRespond && ::send(s, buf, 10, MSG_NOSIGNAL) != 10)
        return false;
    CountPackage();
    return true;
}

void CBaselineServer::CountPackage()
{
    if (++m_nReceived != m_nExpected)
        return;
    std::lock_guard lock(m_mutex);
    m_tDone = Clock::now();
    m_bDone = true;
    m_cvDone.notify_all();
}
