// SPDX-License-Identifier: GPL-3.0-or-later
// What the rest after a light pass costs a row: one client on loopback sends small packages
// one per send (TCP_NODELAY) at a steady pace, each carrying its send time, and the server's
// receive workers hand the rows to window operations that take the time again. Responses
// are off, so the workers rest after a light pass. Prints the median and the 99th percentile
// of send-to-row for each pace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/PackageHeader.h"
#include "protocol/PackageRecord.h"
#include "server/ListenSocket.h"
#include "server/ServerThread.h"
#include "server/WindowOps.h"
#include "server/WorkerRun.h"

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Each row's delay from its send, in nanoseconds; the worker's calls come one at a time.
class StampingWindowOps final : public WindowOps {
public:
    explicit StampingWindowOps(std::size_t nCapacity) { m_delays.reserve(nCapacity); }

    void SetWindowText(int, std::wstring_view) override {}
    void AppendPackageRow(const PackageRecord& record, const PackageRowPlace&) override
    {
        std::int64_t nSentNs = 0;
        std::memcpy(&nSentNs, record.Data(), sizeof nSentNs);
        if (m_delays.size() < m_delays.capacity())
            m_delays.push_back(NowNs() - nSentNs);
        m_nRows.fetch_add(1, std::memory_order_release);
    }
    void SetClientCount(int) override {}
    int GetCheck(int) override { return 0; }
    void PostServerStopped() override {}

    long Rows() const { return m_nRows.load(std::memory_order_acquire); }
    std::vector<std::int64_t> TakeDelays()
    {
        std::vector<std::int64_t> delays;
        delays.reserve(m_delays.capacity());
        delays.swap(m_delays);
        return delays;
    }

private:
    std::vector<std::int64_t> m_delays;
    std::atomic<long> m_nRows{0};
};

int Connect(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One package of 8 data bytes, the send time, every `nGapUs` (spun, so the pace holds).
bool SendPaced(int fd, int nPackages, int nGapUs)
{
    PackageHeader header;
    header.type = 1;
    header.totalPackages = 1;
    header.currentPackage = 1;
    header.dataLength = 8;
    unsigned char package[kHeaderSize + 8];
    EncodePackageHeader(header, package);
    std::int64_t nNextNs = NowNs();
    for (int i = 0; i < nPackages; ++i) {
        while (NowNs() < nNextNs) {
        }
        const std::int64_t nSentNs = NowNs();
        std::memcpy(package + kHeaderSize, &nSentNs, sizeof nSentNs);
        if (::send(fd, package, sizeof package, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof package))
            return false;
        nNextNs = nSentNs + nGapUs * 1000LL;
    }
    return true;
}

long Percentile(std::vector<std::int64_t>& delays, double fraction)
{
    const auto nAt = static_cast<std::size_t>(fraction * static_cast<double>(delays.size() - 1));
    std::nth_element(delays.begin(), delays.begin() + static_cast<long>(nAt), delays.end());
    return static_cast<long>(delays[nAt] / 1000);
}

}  // namespace

int main(int argc, char** argv)
{
    const int nPackages = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
    const ListenResult listen = OpenListenSocket(0, stderr);
    if (listen.sock == INVALID_SOCKET)
        return 1;
    const std::uint16_t port = LocalPort(listen.sock);
    StampingWindowOps ops(static_cast<std::size_t>(nPackages));
    ServerThreadArgs parts;
    parts.pOps = &ops;
    parts.nWorkers = DefaultWorkerCount();
    WorkerRun run;
    if (run.Start(listen.sock, parts).pszFailedStep != nullptr)
        return 1;
    const int fd = Connect(port);
    if (fd < 0)
        return 1;
    std::printf("send-to-row, %d packages one per send, %d workers:\n", nPackages, parts.nWorkers);
    long nExpected = 0;
    for (const int nGapUs : {0, 20, 50, 100, 500}) {
        if (!SendPaced(fd, nPackages, nGapUs))
            return 1;
        nExpected += nPackages;
        while (ops.Rows() < nExpected)
            std::this_thread::yield();
        std::vector<std::int64_t> delays = ops.TakeDelays();
        const long nP50 = Percentile(delays, 0.5);
        const long nP99 = Percentile(delays, 0.99);
        std::printf("  a send every %3d us: median %ld us, 99th percentile %ld us\n", nGapUs, nP50,
                    nP99);
    }
    ::close(fd);
    run.RequestStop();
    run.Join();
    return 0;
}
