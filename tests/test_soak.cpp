// SPDX-License-Identifier: GPL-3.0-or-later
// A long run of packages from two clients at once, with responses on: every package shown,
// every response received, nothing logged, and the process's memory flat. Under
// LeakSanitizer the run also shows that nothing leaks.
//
// TOLVANE_SOAK_PACKAGES sets the number of packages (default 1 000 000). Under ASan a package
// that allocated and freed memory would show here too: freed blocks sit in its quarantine.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/CountingWindowOps.h"
#include "tests/FaultTools.h"
#include "tests/LoopbackClient.h"
#include "tests/LoopbackServer.h"
#include "tests/support/TestPackages.h"

namespace {

using namespace std::chrono_literals;
using fault::Bytes;

long ResidentKiB()
{
    std::ifstream in("/proc/self/statm");
    long nPages = 0, nResident = 0;
    in >> nPages >> nResident;
    return nResident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// One batch of packages of varied sizes, some above what a row shows.
Bytes MakeBatch(int nPackages)
{
    Bytes batch;
    for (int i = 0; i < nPackages; ++i) {
        const auto nData = static_cast<std::uint16_t>(i % 100 == 99 ? 1200 : i % 40);
        const Bytes package = MakeCountingPackage("soak", nData);
        batch.insert(batch.end(), package.begin(), package.end());
    }
    return batch;
}

// Sends `nPackages` in batches while a second thread takes in every response.
class SoakClient {
public:
    SoakClient(std::uint16_t port, long nPackages) : m_socket(port), m_nPackages(nPackages) {}

    void Run(const Bytes& batch, int nBatchPackages)
    {
        std::thread reader([this] { ReadResponses(); });
        for (long nSent = 0; nSent < m_nPackages; nSent += nBatchPackages) {
            if (!m_socket.Send(batch))
                break;
        }
        reader.join();
        m_socket.Close();
    }
    long ResponseBytes() const { return m_nResponseBytes; }

private:
    void ReadResponses()
    {
        unsigned char chunk[65536];
        while (m_nResponseBytes < m_nPackages * 10 && m_socket.WaitReadable(30s)) {
            const ssize_t n = ::recv(m_socket.Fd(), chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            m_nResponseBytes += n;
        }
    }

    LoopbackClient m_socket;
    long m_nPackages;
    std::atomic<long> m_nResponseBytes{0};
};

TEST(Soak, ManyPackagesWithFlatMemoryAndNothingLogged)
{
    constexpr int kBatchPackages = 1000;
    constexpr int kClients = 2;
    const long nPerClient = fault::CountFromEnv("TOLVANE_SOAK_PACKAGES", 1000000) /
                            kClients / kBatchPackages * kBatchPackages;
    fault::TempCwd cwd;
    CountingWindowOps ops;
    LoopbackServer server(ops, {1000, 20000});
    ASSERT_NE(server.Port(), 0);
    const Bytes batch = MakeBatch(kBatchPackages);

    std::vector<std::unique_ptr<SoakClient>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<SoakClient>(server.Port(), nPerClient));
    std::vector<std::thread> threads;
    for (auto& client : clients)
        threads.emplace_back([&] { client->Run(batch, kBatchPackages); });

    const long nTotal = nPerClient * kClients;
    ASSERT_TRUE(fault::WaitUntil([&] { return ops.nRows >= nTotal / 10; }, 120s));
    const long nWarmKiB = ResidentKiB();
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(fault::WaitUntil([&] { return ops.nDisconnected == kClients; }, 60s));
    const long nGrowthKiB = ResidentKiB() - nWarmKiB;

    EXPECT_EQ(ops.nRows, nTotal);
    EXPECT_EQ(ops.nHighestRow, 250);
    for (auto& client : clients)
        EXPECT_EQ(client->ResponseBytes(), nPerClient * 10);
    EXPECT_TRUE(fault::ErrorLogMessages().empty());
    std::printf("%ld packages; resident memory grew by %ld KiB after the first tenth\n", nTotal,
                nGrowthKiB);
    EXPECT_LT(nGrowthKiB, 4096);
}

}  // namespace
