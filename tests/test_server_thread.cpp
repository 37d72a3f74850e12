// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <condition_variable>

#include "platform/Wakeup.h"
#include "server/CaptureSink.h"
#include "server/ListenSocket.h"
#include "server/ServerThread.h"
#include "tests/LoopbackClient.h"
#include "tests/RecordingWindowOps.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPackages.h"

namespace {

using namespace std::chrono_literals;
using Ops = RecordingWindowOps::Ops;
using Rec = RecordingWindowOps;

constexpr wchar_t kConnected[] = L"Status: Client connected from ";
constexpr wchar_t kDisconnected[] = L"Status: Disconnected.";

// Records what the worker tells a capture, and lets a test wait for it.
class RecordingCapture : public CaptureSink {
public:
    enum Kind { kOpened, kReceived, kSent, kClosed };
    struct Call {
        Kind kind;
        CaptureConnection conn;
        std::vector<unsigned char> bytes;
        CaptureClose how = CaptureClose::ServerClosed;
        std::int64_t nTimeUs = 0;
    };

    void Opened(const CaptureConnection& conn, std::int64_t nTimeUs) override
    {
        Record({kOpened, conn, {}, {}, nTimeUs});
    }
    void Received(const CaptureConnection& conn, const unsigned char* pData, std::size_t nSize,
                  std::int64_t nTimeUs) override
    {
        Record({kReceived, conn, {pData, pData + nSize}, {}, nTimeUs});
    }
    void Sent(const CaptureConnection& conn, const unsigned char* pData, std::size_t nSize,
              std::int64_t nTimeUs) override
    {
        Record({kSent, conn, {pData, pData + nSize}, {}, nTimeUs});
    }
    void Closed(const CaptureConnection& conn, CaptureClose how, std::int64_t nTimeUs) override
    {
        Record({kClosed, conn, {}, how, nTimeUs});
    }

    std::vector<Call> Calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // The bytes of every call of `kind`, joined.
    std::vector<unsigned char> Joined(Kind kind) const
    {
        std::vector<unsigned char> all;
        for (const Call& call : Calls()) {
            if (call.kind == kind)
                all.insert(all.end(), call.bytes.begin(), call.bytes.end());
        }
        return all;
    }
    bool WaitForReceived(std::size_t nBytes) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
            std::size_t n = 0;
            for (const Call& call : m_calls)
                n += call.kind == kReceived ? call.bytes.size() : 0;
            return n >= nBytes;
        });
    }
    bool WaitForClosed(int nClosed) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::count_if(m_calls.begin(), m_calls.end(), [](const Call& call) {
                       return call.kind == kClosed;
                   }) >= nClosed;
        });
    }

private:
    void Record(Call call)
    {
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(std::move(call));
        }
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

// Runs the worker on a loopback listening socket, in a temporary current directory so that
// its Error.log is the test's own.
class ServerThreadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(m_cwd.Path().empty()); }

    void TearDown() override
    {
        if (m_thread.joinable()) {
            m_bAbandon = true;
            m_wake.Signal();
            m_thread.join();
        }
    }

    void Start(ServerTimings timings = ServerTimings{5000, 5000}, CaptureSink* pCapture = nullptr)
    {
        const ListenResult listen = OpenListenSocket(0, stderr);
        ASSERT_NE(listen.sock, INVALID_SOCKET);
        m_port = LocalPort(listen.sock);
        m_args = ServerThreadArgs{listen.sock, &m_bExit, &m_bAbandon, &m_wake, &m_ops, timings,
                                  pCapture};
        m_args.nWorkers = m_nWorkers;
        m_thread = std::thread([this] { ServerThread(m_args); });
    }

    // Asks the worker to stop and waits for it; returns how long that took.
    std::chrono::milliseconds Stop()
    {
        const auto start = std::chrono::steady_clock::now();
        m_bExit = 1;
        m_wake.Signal();
        EXPECT_TRUE(m_ops.WaitFor(Rec::Stopped, 8s));
        m_thread.join();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }

    // Connects a client and waits until the worker has accepted it.
    std::unique_ptr<LoopbackClient> Connect()
    {
        const int nBefore = Rec::Count(m_ops.Snapshot(), IDC_STATIC_STATUS, kConnected);
        auto client = std::make_unique<LoopbackClient>(m_port);
        EXPECT_TRUE(WaitCount(IDC_STATIC_STATUS, kConnected, nBefore + 1));
        return client;
    }

    bool WaitCount(int nId, const wchar_t* pszPrefix, int nCount)
    {
        return m_ops.WaitFor([&](const Ops& ops) { return Rec::Count(ops, nId, pszPrefix) >= nCount; });
    }

    // Waits until `nRows` rows are complete: each ends with its scroll.
    bool WaitRows(std::size_t nRows)
    {
        return m_ops.WaitFor([&](const Ops& ops) {
            return static_cast<std::size_t>(std::count_if(ops.begin(), ops.end(), [](const WindowOp& op) {
                       return op.kind == WindowOp::Scroll;
                   })) >= nRows;
        });
    }

    // The last row is complete and a response check (GetCheck) came before it: the worker
    // answers a receive's packages before it shows their rows.
    bool WaitResponseCheck()
    {
        return m_ops.WaitFor([](const Ops& ops) {
            const auto isInsert = [](const WindowOp& op) { return op.kind == WindowOp::InsertItem; };
            const auto lastInsert = std::find_if(ops.rbegin(), ops.rend(), isInsert);
            if (lastInsert == ops.rend())
                return false;
            const bool bComplete = std::any_of(ops.rbegin(), lastInsert, [](const WindowOp& op) {
                return op.kind == WindowOp::Scroll;
            });
            const bool bChecked = std::any_of(lastInsert, ops.rend(), [](const WindowOp& op) {
                return op.kind == WindowOp::GetCheck;
            });
            return bComplete && bChecked;
        });
    }

    std::vector<std::vector<std::wstring>> Rows() const { return Rec::Table(m_ops.Snapshot()); }

    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines;
        std::ifstream log(m_cwd.Path() / "Error.log");
        for (std::string line; std::getline(log, line);) {
            if (!line.empty())
                lines.push_back(line);
        }
        return lines;
    }

    TempCwd m_cwd{"tolvane-worker"};
    std::atomic<int> m_bExit{0};
    std::atomic<bool> m_bAbandon{false};
    Wakeup m_wake;
    RecordingWindowOps m_ops;
    RecordingCapture m_capture;  // outlives the worker, which TearDown joins
    ServerThreadArgs m_args;
    int m_nWorkers = 1;  // of the next Start
    std::thread m_thread;
    std::uint16_t m_port = 0;
};

const std::vector<unsigned char> kData3{0x00, 0x0A, 0xFF};

// The number that `text` holds between `prefix` and `suffix`, or -1 when it is not that form.
long DecimalAfter(const std::wstring& text, std::wstring_view prefix, std::wstring_view suffix)
{
    if (!text.starts_with(prefix) || !text.ends_with(suffix))
        return -1;
    const std::wstring digits = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of(L"0123456789") != std::wstring::npos)
        return -1;
    return std::stol(digits);
}

TEST_F(ServerThreadTest, StopWithoutClientsIsPromptAndPostsStoppedLast)
{
    Start();
    EXPECT_LT(Stop(), 3000ms);
    const Ops ops = m_ops.Snapshot();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops.back().kind, WindowOp::Stopped);
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(ServerThreadTest, StopClosesEveryClientWithoutLogEntries)
{
    Start();
    auto a = Connect(), b = Connect(), c = Connect();
    ASSERT_TRUE(a->Send(MakePackage(1, "a", 1, 1, kData3)));
    ASSERT_TRUE(WaitRows(1));
    EXPECT_LT(Stop(), 3000ms);  // not a whole wait time-out after the last client
    for (auto* client : {a.get(), b.get(), c.get()})
        EXPECT_TRUE(client->WaitClosed(2s));
    const Ops ops = m_ops.Snapshot();
    EXPECT_EQ(Rec::Count(ops, IDC_STATIC_STATUS, kDisconnected), 3);
    EXPECT_TRUE(Rec::Stopped(ops));
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(ServerThreadTest, StatusAndIntervalTexts)
{
    Start();
    auto client = Connect();
    std::this_thread::sleep_for(150ms);  // a gap the interval must show
    ASSERT_TRUE(client->Send(MakePackage(7, "tag", 1, 1, kData3)));
    ASSERT_TRUE(WaitRows(1));
    const Ops ops = m_ops.Snapshot();
    const auto status = Rec::Texts(ops, IDC_STATIC_STATUS);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_GT(DecimalAfter(status[0], L"Status: Client connected from 127.0.0.1:", L""), 0);
    const auto interval = Rec::Texts(ops, IDC_STATIC_INTERVAL);
    ASSERT_EQ(interval.size(), 1u);
    EXPECT_GE(DecimalAfter(interval[0], L"Interval: ", L"ms"), 150);
}

TEST_F(ServerThreadTest, SecondClientResetsTheCounter)
{
    Start();
    auto a = Connect();
    ASSERT_TRUE(a->Send(MakePackage(1, "a", 1, 1, {})));
    ASSERT_TRUE(WaitRows(1));
    ASSERT_TRUE(a->Send(MakePackage(1, "a", 1, 1, {})));
    ASSERT_TRUE(WaitRows(2));
    auto b = Connect();
    ASSERT_TRUE(a->Send(MakePackage(1, "a", 1, 1, {})));
    ASSERT_TRUE(WaitRows(3));
    const auto rows = Rows();
    EXPECT_EQ(rows[0][0], L"1");
    EXPECT_EQ(rows[1][0], L"2");
    EXPECT_EQ(rows[2][0], L"1");
}

// The package arrives one byte per segment and still makes exactly one correct row.
TEST_F(ServerThreadTest, PackageInSeparateSegmentsGivesOneRow)
{
    Start();
    auto client = Connect();
    ASSERT_TRUE(client->SendByteByByte(MakePackage(0xFFFF, "slow", 3, 2, kData3)));
    ASSERT_TRUE(client->Send(MakePackage(1, "next", 1, 1, {})));
    ASSERT_TRUE(WaitRows(2));
    const auto rows = Rows();
    EXPECT_EQ(rows[0], (std::vector<std::wstring>{L"1", L"65535", L"27", L"slow", L"3", L"2",
                                                   L"3", L"<00><0A><FF>"}));
    EXPECT_EQ(rows[1][3], L"next");
    EXPECT_TRUE(LogLines().empty());
}

// An oversized package keeps its first 1000 data bytes; the package after it is framed right.
TEST_F(ServerThreadTest, OversizedPackageThenNormalPackage)
{
    Start();
    auto client = Connect();
    std::vector<unsigned char> data(1500);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i);
    ASSERT_TRUE(client->Send(MakePackage(5, "big", 1, 1, data)));
    ASSERT_TRUE(client->Send(MakePackage(6, "after", 1, 1, kData3)));
    ASSERT_TRUE(WaitRows(2));
    const auto rows = Rows();
    EXPECT_EQ(rows[0][2], L"1524");
    EXPECT_EQ(rows[0][6], L"1500");
    EXPECT_EQ(rows[0][7].size(), 4003u);
    EXPECT_TRUE(rows[0][7].starts_with(L"<00><01><02>"));
    EXPECT_TRUE(rows[0][7].ends_with(L"<E6><E7>..."));  // byte 999
    EXPECT_EQ(rows[1], (std::vector<std::wstring>{L"2", L"6", L"27", L"after", L"1", L"1", L"3",
                                                   L"<00><0A><FF>"}));
    EXPECT_EQ(Rec::Count(m_ops.Snapshot(), IDC_STATIC_STATUS, kDisconnected), 0);
}

// Ways a connection ends: how many log entries each gives, and never a row for an
// unfinished package.
struct EndCase {
    const char* pszName;
    void (*act)(LoopbackClient&);
    std::size_t nLogEntries;
    const char* pszMessage;
    bool bAtDeadline = false;  // otherwise it must not wait for the package deadline
};

const EndCase kEndCases[] = {
    {"orderly close between packages", [](LoopbackClient& c) { c.Close(); }, 0, ""},
    {"orderly close inside a package",
     [](LoopbackClient& c) {
         auto package = MakePackage(1, "cut", 1, 1, kData3, 10);
         c.Send(package);
         c.Close();
     },
     0, ""},
    {"reset", [](LoopbackClient& c) { c.Reset(); }, 1, "Connection reset by peer"},
    {"header then silence",
     [](LoopbackClient& c) { c.Send(MakePackage(1, "silent", 1, 1, {}, 10)); }, 1,
     "Connection timed out", true},
    {"urgent data", [](LoopbackClient& c) { c.SendUrgent('!'); }, 1, "Out-of-band data received"},
    {"urgent data inside a package",
     [](LoopbackClient& c) {
         c.Send(MakePackage(1, "urgent", 1, 1, kData3, 10));
         c.SendUrgent('!');
     },
     1, "Out-of-band data received"},
};

TEST_F(ServerThreadTest, ConnectionEnds)
{
    constexpr auto kDeadline = 1500ms;
    Start(ServerTimings{5000, static_cast<int>(kDeadline.count())});
    int nDisconnected = 0;
    std::size_t nLogEntries = 0;
    for (const EndCase& c : kEndCases) {
        SCOPED_TRACE(c.pszName);
        auto client = Connect();
        const auto start = std::chrono::steady_clock::now();
        c.act(*client);
        ASSERT_TRUE(WaitCount(IDC_STATIC_STATUS, kDisconnected, ++nDisconnected));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (c.bAtDeadline)
            EXPECT_GE(elapsed, kDeadline - 50ms);
        else
            EXPECT_LT(elapsed, kDeadline - 500ms);
        const auto lines = LogLines();
        nLogEntries += c.nLogEntries;
        ASSERT_EQ(lines.size(), nLogEntries);
        if (c.nLogEntries > 0) {
            EXPECT_NE(lines.back().find(c.pszMessage), std::string::npos) << lines.back();
        }
        EXPECT_TRUE(Rows().empty());
    }
    // The worker still serves after all of them.
    auto client = Connect();
    ASSERT_TRUE(client->Send(MakePackage(1, "alive", 1, 1, {})));
    EXPECT_TRUE(WaitRows(1));
}

TEST_F(ServerThreadTest, ResponsesFollowTheCheckBox)
{
    Start();
    auto client = Connect();
    m_ops.SetCheck(0);
    ASSERT_TRUE(client->Send(MakePackage(1, "off", 1, 1, {})));
    ASSERT_TRUE(client->Send(MakePackage(1, "off", 1, 2, {})));
    ASSERT_TRUE(WaitRows(2));
    ASSERT_TRUE(WaitResponseCheck());
    EXPECT_EQ(client->Pending(), 0u);

    // The unanswered packages are not answered later.
    m_ops.SetCheck(1);
    ASSERT_TRUE(client->Send(MakePackage(1, "on", 1, 1, {})));
    EXPECT_EQ(client->Read(10), std::vector<unsigned char>(10, 0));
    ASSERT_TRUE(WaitResponseCheck());
    EXPECT_EQ(client->Pending(), 0u);
}

TEST_F(ServerThreadTest, ClientWaitingForEachAnswerGetsOnePerPackage)
{
    Start();
    m_ops.SetCheck(1);
    auto client = Connect();
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(client->Send(MakePackage(1, "ask", 5, static_cast<std::uint16_t>(i), kData3)));
        EXPECT_EQ(client->Read(10).size(), 10u);
        ASSERT_TRUE(WaitResponseCheck());
        EXPECT_EQ(client->Pending(), 0u);
    }
}

// A burst of packages gets one response each, all to the sender.
TEST_F(ServerThreadTest, BurstIsAnsweredToTheSenderOnly)
{
    Start();
    m_ops.SetCheck(1);
    auto quiet = Connect(), sender = Connect();
    std::vector<unsigned char> burst;
    for (std::uint16_t i = 1; i <= 3; ++i) {
        const auto package = MakePackage(1, "burst", 3, i, kData3);
        burst.insert(burst.end(), package.begin(), package.end());
    }
    ASSERT_TRUE(sender->Send(burst));
    EXPECT_EQ(sender->Read(30).size(), 30u);
    ASSERT_TRUE(WaitRows(3));
    ASSERT_TRUE(WaitResponseCheck());
    EXPECT_EQ(sender->Pending(), 0u);
    EXPECT_EQ(quiet->Pending(), 0u);

    ASSERT_TRUE(quiet->Send(MakePackage(1, "quiet", 1, 1, {})));
    EXPECT_EQ(quiet->Read(10).size(), 10u);
    ASSERT_TRUE(WaitResponseCheck());
    EXPECT_EQ(quiet->Pending(), 0u);
    EXPECT_EQ(sender->Pending(), 0u);
}

// A response to a client that has gone is a failed send: logged and closed, never SIGPIPE.
TEST_F(ServerThreadTest, ResponseToVanishedClientIsLoggedNotFatal)
{
    Start();
    m_ops.SetCheck(1);
    auto client = Connect();
    // The reset as a rule arrives before the worker answers, so the answer's send fails;
    // otherwise the next receive does. Either way: one entry, and the process lives on.
    ASSERT_TRUE(client->Send(MakePackage(1, "gone", 1, 1, {})));
    client->Reset();
    ASSERT_TRUE(WaitCount(IDC_STATIC_STATUS, kDisconnected, 1));
    EXPECT_EQ(LogLines().size(), 1u);
    auto next = Connect();
    ASSERT_TRUE(next->Send(MakePackage(1, "next", 1, 1, {})));
    EXPECT_EQ(next->Read(10).size(), 10u);
}

double ThreadCpuSeconds(std::thread& thread)
{
    clockid_t clock;
    if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0)
        return 0;
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// With 63 clients the set is full: a queued 64th connection waits without making the worker
// spin, and is accepted once a client leaves.
TEST_F(ServerThreadTest, FullSetQueuesWithoutSpinning)
{
    Start();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 63; ++i)
        clients.push_back(Connect());
    LoopbackClient queued(m_port);

    const double dCpuBefore = ThreadCpuSeconds(m_thread);
    std::this_thread::sleep_for(500ms);  // the span over which the worker's CPU time is taken
    EXPECT_LT(ThreadCpuSeconds(m_thread) - dCpuBefore, 0.1);
    EXPECT_EQ(Rec::Count(m_ops.Snapshot(), IDC_STATIC_STATUS, kConnected), 63);

    clients.front()->Close();
    ASSERT_TRUE(WaitCount(IDC_STATIC_STATUS, kConnected, 64));
    ASSERT_TRUE(queued.Send(MakePackage(1, "64th", 1, 1, {})));
    ASSERT_TRUE(WaitRows(1));
    EXPECT_EQ(Rows()[0][3], L"64th");
    EXPECT_TRUE(LogLines().empty());
}

// Out of descriptors, the accept fails; the listening socket rests instead of making every
// wait return at once, and the connection is taken once descriptors are free again.
TEST_F(ServerThreadTest, AcceptOutOfDescriptorsRestsThenAccepts)
{
    Start();
    // A first client seen through: every descriptor of the run itself is made by then.
    Connect()->Close();
    ASSERT_TRUE(WaitCount(IDC_STATIC_STATUS, kDisconnected, 1));
    LoopbackClient client;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int nLowestFree = ::dup(0);
    ASSERT_GE(nLowestFree, 0);
    ::close(nLowestFree);
    // The client's socket is made before the limit; the worker's accept is the next descriptor.
    const bool bOpened = client.Open();
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(nLowestFree + 1);
    ASSERT_TRUE(bOpened);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    ASSERT_TRUE(client.Connect(m_port));

    const double dCpuBefore = ThreadCpuSeconds(m_thread);
    std::this_thread::sleep_for(500ms);  // the span over which the worker's CPU time is taken
    const double dCpu = ThreadCpuSeconds(m_thread) - dCpuBefore;
    const int nConnected = Rec::Count(m_ops.Snapshot(), IDC_STATIC_STATUS, kConnected);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LT(dCpu, 0.1);
    EXPECT_EQ(nConnected, 1);

    EXPECT_TRUE(WaitCount(IDC_STATIC_STATUS, kConnected, 2));
    ASSERT_TRUE(client.Send(MakePackage(1, "late", 1, 1, {})));
    EXPECT_TRUE(WaitRows(1));
}

// Closing the window abandons the run at once, even in the middle of a package.
TEST_F(ServerThreadTest, AbandonInterruptsAReceive)
{
    Start(ServerTimings{5000, 20000}, &m_capture);
    auto client = Connect();
    ASSERT_TRUE(client->Send(MakePackage(1, "half", 1, 1, {}, 10)));
    ASSERT_TRUE(m_capture.WaitForReceived(24));  // the worker is in the data receive
    const auto start = std::chrono::steady_clock::now();
    m_bAbandon = true;
    m_wake.Signal();
    ASSERT_TRUE(m_ops.WaitFor(Rec::Stopped, 3s));
    m_thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(client->WaitClosed(2s));
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(LogLines().empty());
}

// A trickling client, one byte every 100 ms, holds up nobody: another client's packages are
// answered and shown while its package is still coming, and then its own is too.
TEST_F(ServerThreadTest, TricklingClientHoldsUpNobody)
{
    Start(ServerTimings{5000, 10000});
    m_ops.SetCheck(1);
    auto slow = Connect(), quick = Connect();
    const auto slowPackage = MakePackage(1, "slow", 1, 1, kData3);
    std::thread trickle([&] {
        for (unsigned char byte : slowPackage) {
            slow->Send({byte});
            std::this_thread::sleep_for(100ms);  // the pace of the sender under test
        }
    });
    for (std::uint16_t i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(quick->Send(MakePackage(2, "quick", 5, i, kData3)));
        EXPECT_EQ(quick->Read(10).size(), 10u);
    }
    ASSERT_TRUE(WaitRows(5));
    const std::size_t nRowsWhileTrickling = Rows().size();
    trickle.join();
    EXPECT_EQ(nRowsWhileTrickling, 5u);
    EXPECT_EQ(slow->Read(10).size(), 10u);
    ASSERT_TRUE(WaitRows(6));
    const auto rows = Rows();
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(rows[i], (std::vector<std::wstring>{std::to_wstring(i + 1), L"2", L"27", L"quick",
                                                       L"5", std::to_wstring(i + 1), L"3",
                                                       L"<00><0A><FF>"}));
    }
    EXPECT_EQ(rows[5], (std::vector<std::wstring>{L"6", L"1", L"27", L"slow", L"1", L"1", L"3",
                                                   L"<00><0A><FF>"}));
    EXPECT_EQ(quick->Pending(), 0u);
    EXPECT_EQ(slow->Pending(), 0u);
    EXPECT_TRUE(LogLines().empty());
}

// Rows of two clients whose packages interleave: each names its own client as the sender,
// and the arrival times are wall-clock times that never go backwards.
TEST_F(ServerThreadTest, InterleavedClientsEachNameTheirOwnSender)
{
    Start();
    auto a = Connect(), b = Connect();
    const auto msNow = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const std::int64_t nBeforeMs = msNow();
    constexpr std::uint16_t kEach = 20;
    for (std::uint16_t i = 1; i <= kEach; ++i) {
        ASSERT_TRUE(a->Send(MakePackage(1, "a", kEach, i, {})));
        ASSERT_TRUE(b->Send(MakePackage(2, "b", kEach, i, kData3)));
    }
    ASSERT_TRUE(WaitRows(2 * kEach));
    const std::int64_t nAfterMs = msNow();

    std::int64_t nLastMs = nBeforeMs;
    PackageSender sender;
    std::map<std::wstring, int> lastCurrent;
    for (const WindowOp& op : m_ops.Snapshot()) {
        if (op.kind == WindowOp::InsertItem) {
            sender = op.sender;
            EXPECT_GE(op.nArrivalMs, nLastMs);
            nLastMs = op.nArrivalMs;
        } else if (op.kind == WindowOp::SetCell && op.nColumn == 3) {
            EXPECT_EQ(sender.nAddress, 0x7F000001u);
            EXPECT_EQ(sender.nPort, (op.text == L"a" ? a : b)->LocalPort()) << "row " << op.nRow;
        } else if (op.kind == WindowOp::SetCell && op.nColumn == 5) {
            // Each client's rows come in the order it sent them.
            const std::wstring tag = Rows()[static_cast<std::size_t>(op.nRow)][3];
            EXPECT_EQ(std::stoi(op.text), ++lastCurrent[tag]) << "row " << op.nRow;
        }
    }
    EXPECT_LE(nLastMs, nAfterMs);
    EXPECT_EQ(lastCurrent[L"a"], kEach);
    EXPECT_EQ(lastCurrent[L"b"], kEach);
}

// The capture sees the connection from its opening to its close: every byte as it came,
// however it was split or framed, and every response byte that went out.
TEST_F(ServerThreadTest, CaptureSeesEveryByteInWireOrder)
{
    Start(ServerTimings{5000, 5000}, &m_capture);
    m_ops.SetCheck(1);
    const std::int64_t nStartUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
    auto client = Connect();
    std::vector<unsigned char> sent;
    const auto send = [&](const std::vector<unsigned char>& bytes) {
        sent.insert(sent.end(), bytes.begin(), bytes.end());
        return client->Send(bytes);
    };
    const auto split = MakePackage(1, "split", 1, 1, kData3);
    ASSERT_TRUE(send({split.begin(), split.begin() + 10}));
    ASSERT_TRUE(m_capture.WaitForReceived(10));
    ASSERT_TRUE(send({split.begin() + 10, split.end()}));
    auto merged = MakePackage(2, "merged", 2, 1, {});
    const auto second = MakePackage(2, "merged", 2, 2, kData3);
    merged.insert(merged.end(), second.begin(), second.end());
    ASSERT_TRUE(send(merged));
    ASSERT_TRUE(send(MakePackage(3, "big", 1, 1, std::vector<unsigned char>(1500, 0x5A))));
    ASSERT_TRUE(send({'g', 'a', 'r', 'b', 'a', 'g', 'e'}));
    EXPECT_EQ(client->Read(40).size(), 40u);
    ASSERT_TRUE(m_capture.WaitForReceived(sent.size()));
    client->Close();
    ASSERT_TRUE(m_capture.WaitForClosed(1));

    const auto calls = m_capture.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front().kind, RecordingCapture::kOpened);
    EXPECT_EQ(calls.back().kind, RecordingCapture::kClosed);
    EXPECT_EQ(calls.back().how, CaptureClose::PeerClosed);
    // Where each package's last byte lies in what was sent: no answer may come before it.
    std::vector<std::size_t> packageEnds;
    for (const std::size_t nSize : {split.size(), merged.size() - second.size(), second.size(),
                                    std::size_t{24 + 1500}})
        packageEnds.push_back((packageEnds.empty() ? 0 : packageEnds.back()) + nSize);
    std::int64_t nLastUs = nStartUs;
    std::size_t nReceived = 0;
    std::size_t nAnswered = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const RecordingCapture::Call& call = calls[i];
        EXPECT_EQ(call.conn.nId, calls.front().conn.nId);
        EXPECT_GE(call.nTimeUs, nLastUs);
        nLastUs = call.nTimeUs;
        if (i > 0 && i + 1 < calls.size()) {
            EXPECT_TRUE(call.kind == RecordingCapture::kReceived || call.kind == RecordingCapture::kSent);
        }
        if (call.kind == RecordingCapture::kReceived)
            nReceived += call.bytes.size();
        if (call.kind == RecordingCapture::kSent) {
            nAnswered += call.bytes.size();
            const std::size_t nPackages = (nAnswered + 9) / 10;
            ASSERT_LE(nPackages, packageEnds.size());
            EXPECT_GE(nReceived, packageEnds[nPackages - 1]) << "an answer before its package, call " << i;
        }
    }
    const CaptureConnection& conn = calls.front().conn;
    EXPECT_EQ(conn.nClientAddress, 0x7F000001u);
    EXPECT_EQ(conn.nServerAddress, 0x7F000001u);
    EXPECT_EQ(conn.nServerPort, m_port);
    EXPECT_NE(conn.nClientPort, 0);
    EXPECT_EQ(m_capture.Joined(RecordingCapture::kReceived), sent);
    EXPECT_EQ(m_capture.Joined(RecordingCapture::kSent), std::vector<unsigned char>(40, 0));
}

// How each connection ended, as the capture is told; each connection has a number of its own.
TEST_F(ServerThreadTest, CaptureTellsHowEachConnectionEnded)
{
    Start(ServerTimings{5000, 5000}, &m_capture);
    auto orderly = Connect();
    orderly->Close();
    ASSERT_TRUE(m_capture.WaitForClosed(1));
    auto reset = Connect();
    ASSERT_TRUE(reset->Send(MakePackage(1, "r", 1, 1, {}, 10)));
    ASSERT_TRUE(m_capture.WaitForReceived(24));
    reset->Reset();
    ASSERT_TRUE(m_capture.WaitForClosed(2));
    auto stopped = Connect();
    Stop();
    ASSERT_TRUE(m_capture.WaitForClosed(3));

    std::vector<CaptureClose> ends;
    std::vector<std::uint64_t> ids;
    for (const auto& call : m_capture.Calls()) {
        if (call.kind == RecordingCapture::kClosed)
            ends.push_back(call.how);
        if (call.kind == RecordingCapture::kOpened)
            ids.push_back(call.conn.nId);
    }
    EXPECT_EQ(ends, (std::vector<CaptureClose>{CaptureClose::PeerClosed, CaptureClose::PeerReset,
                                               CaptureClose::ServerClosed}));
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_TRUE(ids[0] != ids[1] && ids[1] != ids[2] && ids[0] != ids[2]);
}

// A stop never waits for a package that is still coming.
TEST_F(ServerThreadTest, StopWhileAPackageIsHalfReceivedIsPrompt)
{
    Start(ServerTimings{5000, 20000}, &m_capture);
    auto client = Connect();
    ASSERT_TRUE(client->Send(MakePackage(1, "half", 1, 1, {}, 10)));
    ASSERT_TRUE(m_capture.WaitForReceived(24));
    EXPECT_LT(Stop(), 1000ms);
    EXPECT_TRUE(client->WaitClosed(2s));
    EXPECT_EQ(Rec::Count(m_ops.Snapshot(), IDC_STATIC_STATUS, kDisconnected), 1);
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(LogLines().empty());
}

}  // namespace

// A step of a script: client `chClient` connects, or sends `nPackages` packages in one write
// after `nGapMs` of quiet. Each step is seen through before the next.
struct ScriptStep {
    char chClient;
    int nPackages = 0;  // 0: connect
    int nGapMs = 0;
};

struct WorkerScript {
    const char* pszName;
    std::vector<ScriptStep> steps;
    std::vector<std::wstring> indexAndTag;  // every row: "Index tag"
};

// With four workers the clients of a script land on different workers; the rows must come
// as with one: the Index starts again at each connection and counts every client's
// packages, and the interval label shows the gap before the newest package.
TEST_F(ServerThreadTest, SeveralWorkersKeepTheIndexAndIntervalRules)
{
    const WorkerScript scripts[] = {
        {"a second client resets the Index",
         {{'a'}, {'a', 2}, {'b'}, {'a', 1}, {'b', 1, 120}, {'b', 1}},
         {L"1 a", L"2 a", L"1 a", L"2 b", L"3 b"}},
        {"clients on every worker, interleaved",
         {{'a'}, {'b'}, {'c'}, {'d'}, {'c', 1}, {'a', 2}, {'d', 1, 120}, {'e'}, {'e', 1}, {'b', 3}},
         {L"1 c", L"2 a", L"3 a", L"4 d", L"1 e", L"2 b", L"3 b", L"4 b"}},
    };
    for (const WorkerScript& script : scripts) {
        SCOPED_TRACE(script.pszName);
        m_ops.Clear();
        m_bExit = 0;
        m_nWorkers = 4;
        Start();
        std::map<char, std::unique_ptr<LoopbackClient>> clients;
        std::size_t nRows = 0;
        for (const ScriptStep& step : script.steps) {
            if (step.nPackages == 0) {
                clients[step.chClient] = Connect();
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(step.nGapMs));
            std::vector<unsigned char> bytes;
            for (int i = 0; i < step.nPackages; ++i) {
                const auto package = MakePackage(1, std::string(1, step.chClient), 1, 1, {});
                bytes.insert(bytes.end(), package.begin(), package.end());
            }
            ASSERT_TRUE(clients[step.chClient]->Send(bytes));
            nRows += static_cast<std::size_t>(step.nPackages);
            ASSERT_TRUE(WaitRows(nRows));
            const auto interval = Rec::Texts(m_ops.Snapshot(), IDC_STATIC_INTERVAL);
            ASSERT_FALSE(interval.empty());
            if (step.nGapMs > 0) {
                EXPECT_GE(DecimalAfter(interval.back(), L"Interval: ", L"ms"), step.nGapMs - 20);
            }
        }
        std::vector<std::wstring> seen;
        for (const auto& row : Rows())
            seen.push_back(row[0] + L" " + row[3]);
        EXPECT_EQ(seen, script.indexAndTag);
        EXPECT_LT(Stop(), 3000ms);
        EXPECT_EQ(Rec::Count(m_ops.Snapshot(), IDC_STATIC_STATUS, kDisconnected),
                  static_cast<int>(clients.size()));
    }
}

// Clients flooding at once over several workers: each client's rows in its order, one Index
// over all of them, and the rows' times in order.
TEST_F(ServerThreadTest, SeveralWorkersKeepEachClientsOrder)
{
    constexpr int kClients = 6;
    constexpr int kPerClient = 40;  // all rows stay in the table
    m_nWorkers = 4;
    Start();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(Connect());
    std::vector<std::thread> senders;
    for (int i = 0; i < kClients; ++i) {
        senders.emplace_back([&client = *clients[i], i] {
            for (int n = 1; n <= kPerClient; ++n) {
                const auto tag = std::string(1, static_cast<char>('a' + i));
                if (!client.Send(MakePackage(1, tag, kPerClient, static_cast<std::uint16_t>(n), {})))
                    return;
            }
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    ASSERT_TRUE(WaitRows(kClients * kPerClient));
    std::map<std::wstring, int> lastOfClient;
    int nIndex = 0;
    for (const auto& row : Rows()) {
        EXPECT_EQ(row[0], std::to_wstring(++nIndex));
        EXPECT_EQ(std::stoi(row[5]), ++lastOfClient[row[3]]);
    }
    EXPECT_EQ(nIndex, kClients * kPerClient);
    EXPECT_EQ(lastOfClient.size(), static_cast<std::size_t>(kClients));
    // A worker that shows its rows after another's never shows an earlier time.
    std::int64_t nLastMs = 0;
    for (const WindowOp& op : m_ops.Snapshot()) {
        if (op.kind != WindowOp::InsertItem)
            continue;
        EXPECT_GE(op.nArrivalMs, nLastMs);
        nLastMs = op.nArrivalMs;
    }
}

// Every worker holds clients in the middle of a package when the stop comes.
TEST_F(ServerThreadTest, StopWithClientsOnEveryWorkerEndsWithinItsBound)
{
    m_nWorkers = 4;
    Start();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(Connect());
        ASSERT_TRUE(clients.back()->Send(MakePackage(1, "half", 1, 1, {}, 10)));
    }
    EXPECT_LT(Stop(), 3000ms);
    for (const auto& client : clients)
        EXPECT_TRUE(client->WaitClosed(2s));
    const Ops ops = m_ops.Snapshot();
    EXPECT_EQ(Rec::Count(ops, IDC_STATIC_STATUS, kDisconnected), 8);
    EXPECT_EQ(ops.back().kind, WindowOp::Stopped);
    EXPECT_TRUE(Rows().empty());
}
