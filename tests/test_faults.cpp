// SPDX-License-Identifier: GPL-3.0-or-later
// The worker against clients that misbehave and a system that runs short. Every case ends by
// checking that a well-behaved client is still served.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/CountingWindowOps.h"
#include "tests/FaultTools.h"
#include "tests/LoopbackClient.h"
#include "tests/LoopbackServer.h"
#include "tests/RecordingWindowOps.h"
#include "tests/support/TestPackages.h"

namespace {

using namespace std::chrono_literals;
using fault::Bytes;
using Ops = RecordingWindowOps::Ops;

constexpr std::wstring_view kConnected = L"Status: Client connected from 127.0.0.1:";
constexpr std::wstring_view kDisconnected = L"Status: Disconnected.";
const Bytes kResponse(10, 0);

Bytes Head(const Bytes& bytes, std::size_t n)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// The server sends nothing more and closes the connection in time.
::testing::AssertionResult EndsWithNothingMore(LoopbackClient& client)
{
    if (const Bytes more = client.Read(1); !more.empty())
        return ::testing::AssertionFailure() << "more bytes came before the end";
    if (!client.WaitClosed())
        return ::testing::AssertionFailure() << "the connection is still open";
    return ::testing::AssertionSuccess();
}

// Counts status texts as they are recorded, looking at each recorded call once.
class StatusTally {
public:
    void Update(const Ops& ops)
    {
        for (; m_nSeen < ops.size(); ++m_nSeen) {
            const WindowOp& op = ops[m_nSeen];
            if (op.kind != WindowOp::SetText || op.nId != IDC_STATIC_STATUS)
                continue;
            m_nConnected += op.text.starts_with(kConnected) ? 1 : 0;
            m_nDisconnected += op.text == kDisconnected ? 1 : 0;
        }
    }
    long Connected() const { return m_nConnected; }
    long Disconnected() const { return m_nDisconnected; }

private:
    std::size_t m_nSeen = 0;
    long m_nConnected = 0;
    long m_nDisconnected = 0;
};

class Faults : public ::testing::Test {
protected:
    void StartServer(ServerTimings timings = {1000, 3000})
    {
        m_ops.SetCheck(1);
        m_server = std::make_unique<LoopbackServer>(m_ops, timings);
        ASSERT_NE(m_server->Port(), 0);
    }
    std::uint16_t Port() const { return m_server->Port(); }

    // Waits until at least `nConnected` accepts and `nDisconnected` closes have been shown.
    bool WaitForStatus(long nConnected, long nDisconnected, std::chrono::milliseconds timeout = 10s)
    {
        return m_ops.WaitFor(
            [&](const Ops& ops) {
                m_tally.Update(ops);
                return m_tally.Connected() >= nConnected && m_tally.Disconnected() >= nDisconnected;
            },
            timeout);
    }
    // The counts so far; the zero wait only brings the tally up to date under the record's lock.
    long Connected() { WaitForStatus(0, 0); return m_tally.Connected(); }
    long Disconnected() { WaitForStatus(0, 0); return m_tally.Disconnected(); }

    // Rows completed so far: each ends with its scroll.
    static long RowCount(const Ops& ops)
    {
        return std::count_if(ops.begin(), ops.end(),
                             [](const WindowOp& op) { return op.kind == WindowOp::Scroll; });
    }
    bool WaitForRows(long nRows)
    {
        return m_ops.WaitFor([&](const Ops& ops) { return RowCount(ops) >= nRows; });
    }

    // The tag column of every row of the table, top to bottom.
    std::vector<std::wstring> Tags() const
    {
        std::vector<std::wstring> tags;
        for (const auto& row : RecordingWindowOps::Table(m_ops.Snapshot()))
            tags.push_back(row[3]);
        return tags;
    }

    void ExpectServesWellBehavedClient()
    {
        SCOPED_TRACE("a well-behaved client afterwards");
        const long nDisconnected = Disconnected();
        const long nRows = RowCount(m_ops.Snapshot());
        {
            LoopbackClient client(Port());
            ASSERT_TRUE(client.Connected());
            ASSERT_TRUE(client.Send(MakeCountingPackage("well", 3)));
            EXPECT_EQ(client.Read(10), kResponse);
        }
        EXPECT_TRUE(WaitForStatus(0, nDisconnected + 1));
        EXPECT_TRUE(WaitForRows(nRows + 1));
        const auto table = RecordingWindowOps::Table(m_ops.Snapshot());
        ASSERT_FALSE(table.empty());
        EXPECT_EQ(table.back()[3], L"well");
        EXPECT_EQ(table.back()[7], L"<00><01><02>");
    }

    fault::TempCwd m_cwd;
    RecordingWindowOps m_ops;
    StatusTally m_tally;
    std::unique_ptr<LoopbackServer> m_server;
};

TEST_F(Faults, ManyShortConnectionsLeaveNoTrace)
{
    StartServer();
    const long nConnections =
        fault::CountFromEnv("TOLVANE_FAULT_CONNECTIONS", fault::kSanitized ? 3000 : 10000);
    const Bytes half = Head(MakeCountingPackage("half", 100), 24 + 50);
    for (long i = 0; i < nConnections; ++i) {
        // Each connection is accepted before the next is opened, so the run never depends on
        // the listen queue's room.
        ASSERT_TRUE(WaitForStatus(i, 0)) << "connection " << i;
        LoopbackClient client(Port());
        ASSERT_TRUE(client.Connected()) << "connection " << i;
        if (i % 10 == 0) {
            ASSERT_TRUE(client.Send(half));
        }
    }
    ASSERT_TRUE(WaitForStatus(nConnections, nConnections, 30s));
    EXPECT_EQ(Connected(), nConnections);
    EXPECT_EQ(Disconnected(), nConnections);
    EXPECT_TRUE(Tags().empty());
    EXPECT_TRUE(fault::ErrorLogMessages().empty());
    ExpectServesWellBehavedClient();
}

// Quick connect/close cycles that do not wait for the worker: a loopback client completes
// each handshake inside its own connect(), so it can fill the listen queue before the woken
// worker gets a processor. A connection that finds the queue full loses its SYN and waits
// a second for the retry.
TEST_F(Faults, RapidReconnectsNeverWaitForASynRetry)
{
    StartServer();
    const long nCycles = fault::CountFromEnv("TOLVANE_FAULT_RECONNECTS", 500);
    long nRetried = 0;
    for (long i = 0; i < nCycles; ++i) {
        const auto start = std::chrono::steady_clock::now();
        LoopbackClient client(Port());
        ASSERT_TRUE(client.Connected()) << "connection " << i;
        nRetried += std::chrono::steady_clock::now() - start >= 900ms ? 1 : 0;
    }
    EXPECT_EQ(nRetried, 0) << "of " << nCycles << " connections";
    ASSERT_TRUE(WaitForStatus(nCycles, nCycles, 30s));
    EXPECT_TRUE(fault::ErrorLogMessages().empty());
    ExpectServesWellBehavedClient();
}

TEST_F(Faults, ResetInsideAPackageIsLoggedOnce)
{
    StartServer();
    {
        LoopbackClient client(Port());
        ASSERT_TRUE(client.Send(MakeCountingPackage("one", 4)));
        ASSERT_EQ(client.Read(10), kResponse);
        ASSERT_TRUE(client.Send(Head(MakeCountingPackage("two", 100), 24 + 30)));
        client.Reset();
    }
    ASSERT_TRUE(WaitForStatus(1, 1));
    EXPECT_EQ(Tags(), std::vector<std::wstring>{L"one"});
    EXPECT_EQ(fault::ErrorLogMessages(), std::vector<std::string>{"Connection reset by peer"});
    ExpectServesWellBehavedClient();
}

TEST_F(Faults, HalfCloseAfterWholePackagesStillGetsItsResponses)
{
    StartServer();
    LoopbackClient client(Port());
    Bytes stream = MakeCountingPackage("one", 4);
    const Bytes two = MakeCountingPackage("two", 1500);
    stream.insert(stream.end(), two.begin(), two.end());
    ASSERT_TRUE(client.Send(stream));
    client.ShutdownWrite();
    EXPECT_EQ(client.Read(20), Bytes(20, 0));
    EXPECT_TRUE(EndsWithNothingMore(client));
    ASSERT_TRUE(WaitForStatus(1, 1));
    EXPECT_EQ(Tags(), (std::vector<std::wstring>{L"one", L"two"}));
    EXPECT_TRUE(fault::ErrorLogMessages().empty());
    ExpectServesWellBehavedClient();
}

TEST_F(Faults, SlowSenderIsCutOffAtThePackageDeadline)
{
    constexpr int kDeadlineMs = 1000;
    StartServer({1000, kDeadlineMs});
    LoopbackClient slow(Port());
    const Bytes package = MakeCountingPackage("slow", 4);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < package.size() && Disconnected() == 0; ++i) {
        if (!slow.Send(&package[i], 1))
            break;
        std::this_thread::sleep_for(200ms);  // the pace of the sender under test
    }
    ASSERT_TRUE(WaitForStatus(1, 1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kDeadlineMs));
    EXPECT_TRUE(EndsWithNothingMore(slow));
    EXPECT_TRUE(Tags().empty());
    ExpectServesWellBehavedClient();
    EXPECT_EQ(fault::ErrorLogMessages(), std::vector<std::string>{"Connection timed out"});
}

TEST_F(Faults, UrgentDataBetweenPackagesClosesTheConnection)
{
    StartServer();
    LoopbackClient client(Port());
    ASSERT_TRUE(client.Send(MakeCountingPackage("one", 4)));
    ASSERT_EQ(client.Read(10), kResponse);
    ASSERT_TRUE(client.Send(Bytes{'!'}, MSG_OOB));
    ASSERT_TRUE(WaitForStatus(1, 1));
    EXPECT_TRUE(EndsWithNothingMore(client));
    EXPECT_EQ(Tags(), std::vector<std::wstring>{L"one"});
    EXPECT_EQ(fault::ErrorLogMessages(), std::vector<std::string>{"Out-of-band data received"});
    ExpectServesWellBehavedClient();
}

// The reader's own waits would read past the urgent mark, which clears the exception
// readiness before the main wait could see it.
TEST_F(Faults, UrgentDataInsideAPackageClosesTheConnection)
{
    StartServer();
    LoopbackClient client(Port());
    ASSERT_TRUE(client.Send(MakeCountingPackage("one", 4)));
    ASSERT_EQ(client.Read(10), kResponse);
    const Bytes two = MakeCountingPackage("two", 8);
    ASSERT_TRUE(client.Send(Head(two, 10)));
    // The worker is inside the package once it has taken those bytes in; the pause after the
    // urgent byte lets it meet the byte before the rest comes.
    ASSERT_TRUE(fault::WaitUntil([&] { return ReceiveQueue(Port(), client.LocalPort()) == 0; }));
    ASSERT_TRUE(client.Send(Bytes{'!'}, MSG_OOB));
    std::this_thread::sleep_for(50ms);
    client.Send(two.data() + 10, two.size() - 10);  // may find the connection closed already
    ASSERT_TRUE(WaitForStatus(1, 1, 5s));
    EXPECT_TRUE(EndsWithNothingMore(client));
    EXPECT_EQ(Tags().front(), L"one");
    EXPECT_EQ(fault::ErrorLogMessages(), std::vector<std::string>{"Out-of-band data received"});
    ExpectServesWellBehavedClient();
}

TEST_F(Faults, FullSetQueuesWithoutSpinningAndServesTheQueuedOnesLater)
{
    StartServer();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 63; ++i) {
        ASSERT_TRUE(WaitForStatus(i, 0));  // as above
        clients.push_back(std::make_unique<LoopbackClient>(Port()));
        ASSERT_TRUE(clients.back()->Connected());
    }
    ASSERT_TRUE(WaitForStatus(63, 0));
    // Two more wait in the listen queue; each sends its package at once.
    std::vector<std::unique_ptr<LoopbackClient>> queued;
    for (const char* pszTag : {"queued1", "queued2"}) {
        queued.push_back(std::make_unique<LoopbackClient>(Port()));
        ASSERT_TRUE(queued.back()->Connected());
        ASSERT_TRUE(queued.back()->Send(MakeCountingPackage(pszTag, 2)));
    }
    const auto cpuBefore = fault::ProcessCpuTime();
    std::this_thread::sleep_for(1s);  // the span over which a busy wait would show
    EXPECT_LT(fault::ProcessCpuTime() - cpuBefore, 250ms);
    EXPECT_EQ(Connected(), 63);
    EXPECT_TRUE(Tags().empty());

    clients.resize(60);
    ASSERT_TRUE(WaitForStatus(65, 3));
    for (auto& client : queued)
        EXPECT_EQ(client->Read(10), kResponse);
    // A response goes out before its row is shown. Their order is not fixed: a close that
    // slides the first into a served entry's place leaves it for the next pass.
    EXPECT_TRUE(WaitForRows(2));
    std::vector<std::wstring> tags = Tags();
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::wstring>{L"queued1", L"queued2"}));
    EXPECT_TRUE(fault::ErrorLogMessages().empty());
    queued.clear();
    ExpectServesWellBehavedClient();
}

// Lowers the soft descriptor limit so that exactly `nSpare` more descriptors can be opened.
void LeaveSpareDescriptors(int nSpare)
{
    // New descriptors take the lowest free numbers, so the limit is where the nSpare-th
    // free number lies.
    int nLimit = 0;
    for (int nFree = 0; nFree < nSpare; ++nLimit)
        nFree += ::fcntl(nLimit, F_GETFD) == -1 ? 1 : 0;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(nLimit);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The child of the descriptor test: a worker run with responses on. It writes one byte to
// `nControlFd` once the limit is down, and stops when the parent closes its end.
[[noreturn]] void RunLimitedWorker(SOCKET sockListen, int nControlFd, int nSpare)
{
    RecordingWindowOps ops;
    ops.SetCheck(1);
    std::atomic<int> bExit{0};
    std::atomic<bool> bAbandon{false};
    Wakeup wake;
    const ServerThreadArgs args{sockListen, &bExit, &bAbandon, &wake, &ops, {1000, 3000}};
    std::thread worker([&] { ServerThread(args); });
    {
        // One client served before the limit drops, so that nothing the worker does for the
        // first time needs a descriptor later: UBSan's first type check of a class probes
        // memory through a pipe.
        LoopbackClient warm(LocalPort(sockListen));
        warm.Send(MakeCountingPackage("warm", 1));
        warm.Read(10);
        warm.ShutdownWrite();
        warm.WaitClosed();
    }
    LeaveSpareDescriptors(nSpare);
    char c = 'r';
    [[maybe_unused]] const ssize_t nWritten = ::write(nControlFd, &c, 1);
    while (::read(nControlFd, &c, 1) < 0 && errno == EINTR) {
    }
    bExit = 1;
    wake.Signal();
    worker.join();
    ::_exit(0);
}

// User and system CPU time of process `pid`, from /proc.
std::chrono::milliseconds CpuTimeOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long nTicks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        nTicks += i >= 14 ? std::stol(field) : 0;
    return std::chrono::milliseconds(nTicks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A client that reads its responses only now and then must not hold the worker: reading a
// part makes its socket writable again while far more is owed than the send buffer takes.
// What is owed waits for it, another client is served meanwhile, and every response still
// arrives once it reads on.
TEST(StalledReader, DoesNotKeepTheWorkerFromOtherClients)
{
    // Loopback socket buffers hold a few MB; under the sanitizers a lighter load that only
    // exercises the path.
    constexpr std::size_t kPackages = fault::kSanitized ? 100000 : 800000;
    constexpr std::size_t kFirstRead = kPackages * 10 / 5;
    fault::TempCwd cwd;
    CountingWindowOps ops;
    LoopbackServer server(ops, {1000, 20000});
    ASSERT_NE(server.Port(), 0);
    LoopbackClient stalled(server.Port());
    // A fixed receive buffer, so what is owed cannot all go into a growing one. A worker
    // stuck on this peer would stop reading from it; the time-out makes that a failed send
    // here instead of a hang.
    const int nRcvBuf = 65536;
    ASSERT_EQ(::setsockopt(stalled.Fd(), SOL_SOCKET, SO_RCVBUF, &nRcvBuf, sizeof nRcvBuf), 0);
    const timeval tv{10, 0};
    ASSERT_EQ(::setsockopt(stalled.Fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
    const Bytes package = MakeCountingPackage("flood", 0);
    Bytes flood;
    for (std::size_t i = 0; i < kPackages; ++i)
        flood.insert(flood.end(), package.begin(), package.end());
    ASSERT_TRUE(stalled.Send(flood));
    ASSERT_TRUE(fault::WaitUntil([&] { return ops.nRows >= static_cast<long>(kPackages); }, 60s));
    ASSERT_EQ(stalled.Read(kFirstRead).size(), kFirstRead);

    LoopbackClient other(server.Port());
    ASSERT_TRUE(other.Send(MakeCountingPackage("other", 3)));
    EXPECT_EQ(other.Read(10), kResponse);
    EXPECT_EQ(stalled.Read(kPackages * 10 - kFirstRead, 20s), Bytes(kPackages * 10 - kFirstRead, 0));
    EXPECT_TRUE(fault::ErrorLogMessages().empty());
}

// A client that floods with responses on and never reads is never found writable, so the
// stop that closes clients as they are found writable would wait for it for ever; it is
// closed all the same about 2 s after the stop request.
TEST(StalledReader, StopEndsWhileAClientNeverReads)
{
    // More responses than the server's send buffer (4 MB at most) and the client's take.
    constexpr std::size_t kPackages = 600000;
    fault::TempCwd cwd;
    CountingWindowOps ops;
    LoopbackServer server(ops, {1000, 20000});
    ASSERT_NE(server.Port(), 0);
    LoopbackClient flooder(server.Port());
    const int nRcvBuf = 4096;
    ASSERT_EQ(::setsockopt(flooder.Fd(), SOL_SOCKET, SO_RCVBUF, &nRcvBuf, sizeof nRcvBuf), 0);
    const Bytes package = MakeCountingPackage("flood", 0);
    Bytes flood;
    for (std::size_t i = 0; i < kPackages; ++i)
        flood.insert(flood.end(), package.begin(), package.end());
    ASSERT_TRUE(flooder.Send(flood));
    ASSERT_TRUE(fault::WaitUntil([&] { return ops.nRows >= static_cast<long>(kPackages); }, 60s));

    const auto start = std::chrono::steady_clock::now();
    auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
    const bool bStopped = stopped.wait_for(2500ms) == std::future_status::ready;
    EXPECT_TRUE(bStopped) << "the stop still waits for the client";
    if (!bStopped)
        flooder.Close();  // the end of the connection lets the worker go, so the test ends
    stopped.wait();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    EXPECT_EQ(ops.nDisconnected, 1);
    EXPECT_TRUE(fault::ErrorLogMessages().empty());
}

TEST(DescriptorShortage, NoSpinWhileOutAndServiceResumesWhenOneFrees)
{
    fault::TempCwd cwd;
    const ListenResult listen = OpenListenSocket(0, stderr);
    ASSERT_NE(listen.sock, INVALID_SOCKET);
    const std::uint16_t port = LocalPort(listen.sock);
    int control[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(control[1]);
        RunLimitedWorker(listen.sock, control[0], 2);
    }
    ::close(control[0]);
    CloseSocket(listen.sock);
    char cReady = 0;
    ASSERT_EQ(::read(control[1], &cReady, 1), 1);

    // Two clients take the two descriptors left; the third waits in the queue.
    LoopbackClient first(port), second(port);
    for (LoopbackClient* client : {&first, &second}) {
        ASSERT_TRUE(client->Send(MakeCountingPackage("fits", 1)));
        ASSERT_EQ(client->Read(10), kResponse);
    }
    LoopbackClient third(port);
    ASSERT_TRUE(third.Send(MakeCountingPackage("third", 1)));
    const auto cpuBefore = CpuTimeOf(pid);
    std::this_thread::sleep_for(1500ms);  // the span over which a busy wait would show
    EXPECT_LT(CpuTimeOf(pid) - cpuBefore, 250ms);
    EXPECT_FALSE(third.WaitReadable(0ms));

    first.Close();
    EXPECT_EQ(third.Read(10, 5s), kResponse);
    second.Close();
    {
        SCOPED_TRACE("a well-behaved client afterwards");
        LoopbackClient client(port);
        ASSERT_TRUE(client.Send(MakeCountingPackage("well", 3)));
        EXPECT_EQ(client.Read(10, 5s), kResponse);
    }
    ::close(control[1]);
    int nStatus = 0;
    ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
    // Without a descriptor to spare the log cannot be opened either; whatever was written
    // is about the shortage.
    for (const std::string& message : fault::ErrorLogMessages())
        EXPECT_EQ(message, "Too many open files");
}

// "Error.log" as a directory, or as a way to a device where every write fails.
class UnwritableLog : public Faults, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnwritableLog, ServerKeepsRunning)
{
    if (std::string(GetParam()) == "directory")
        std::filesystem::create_directory("Error.log");
    else
        std::filesystem::create_symlink("/dev/full", "Error.log");
    StartServer();
    for (int i = 0; i < 2; ++i) {
        LoopbackClient client(Port());
        ASSERT_TRUE(WaitForStatus(i + 1, i));
        ASSERT_TRUE(client.Send(Head(MakeCountingPackage("cut", 10), 30)));
        client.Reset();
        ASSERT_TRUE(WaitForStatus(i + 1, i + 1));
    }
    ExpectServesWellBehavedClient();
    if (std::string(GetParam()) == "directory") {
        EXPECT_TRUE(std::filesystem::is_empty("Error.log"));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, UnwritableLog, ::testing::Values("directory", "dev_full"));

}  // namespace

