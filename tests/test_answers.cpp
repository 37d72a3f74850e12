// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/Wakeup.h"
#include "protocol/ResponseRules.h"
#include "server/ClientCommands.h"
#include "server/ClientRegistry.h"
#include "server/ListenSocket.h"
#include "server/ResponseRulesSlot.h"
#include "server/ServerThread.h"
#include "tests/FaultTools.h"
#include "tests/LoopbackClient.h"
#include "tests/RecordingWindowOps.h"
#include "tests/support/TestPackages.h"
#include "tests/support/TempDir.h"

namespace {

using fault::WaitUntil;

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// Every test's rules start with this one: a package of type 999 is answered FE. Sent after
// the package under test, it shows that nothing else came before it.
constexpr const char* kMarkerRule = R"({"when": {"type": 999}, "reply": {"hex": "FE"}})";
const Bytes kMarker = MakePackage(999, "marker", 1, 1, {});

// Rows of a worker that is busy for `busy` at the run's first row, as a pass over many packages
// or other clients may be.
class BusyFirstRowOps : public RecordingWindowOps {
public:
    std::chrono::milliseconds busy{0};

    void AppendPackageRow(const PackageRecord& record, const PackageRowPlace& place) override
    {
        if (record.nPackageIndex == 1)
            std::this_thread::sleep_for(busy);
        RecordingWindowOps::AppendPackageRow(record, place);
    }
};

// A worker with the response box ticked, the given rules, a command queue and a registry.
class Answers : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_oldCwd = std::filesystem::current_path();
        ASSERT_FALSE(m_temp.Path().empty());
        m_dir = m_temp.Path();
        std::filesystem::current_path(m_dir);
        m_ops.SetCheck(1);
    }
    void TearDown() override
    {
        Stop();
        std::filesystem::current_path(m_oldCwd);
    }

    // `rules` is the list's rules after the marker rule, or "" for no rules at all.
    void Start(const std::string& rules)
    {
        if (!rules.empty()) {
            auto pRules = std::make_shared<ResponseRules>();
            std::string error;
            ASSERT_TRUE(pRules->Parse("{\"rules\": [" + std::string(kMarkerRule) + ", " + rules + "]}",
                                      "test", error))
                << error;
            m_slot.Set(pRules);
        }
        const ListenResult listen = OpenListenSocket(0, stderr);
        ASSERT_NE(listen.sock, INVALID_SOCKET);
        m_port = LocalPort(listen.sock);
        m_args = ServerThreadArgs{listen.sock, &m_bExit, &m_bAbandon, &m_wake, &m_ops, m_timings};
        m_args.pRules = &m_slot;
        m_args.pCommands = &m_commands;
        m_args.pEvents = &m_registry;
        m_args.nWorkers = m_nWorkers;
        m_thread = std::thread([this] { ServerThread(m_args); });
    }

    void Stop()
    {
        m_bExit = 1;
        m_wake.Signal();
        if (m_thread.joinable())
            m_thread.join();
    }

    // What the client gets back for `package`, up to the marker's answer, which is not
    // included; the marker missing fails the test.
    Bytes AnswerTo(LoopbackClient& client, const Bytes& package, std::size_t nExpected)
    {
        Bytes both = package;
        both.insert(both.end(), kMarker.begin(), kMarker.end());
        EXPECT_TRUE(client.Send(both));
        Bytes got = client.Read(nExpected + 1, 5s);
        EXPECT_FALSE(got.empty());
        if (got.empty() || got.back() != 0xFE) {
            ADD_FAILURE() << "the marker's answer did not come last";
            return got;
        }
        got.pop_back();
        return got;
    }

    ClientInfo Info(std::uint64_t nConnection)
    {
        std::vector<ClientInfo> clients;
        m_registry.Snapshot(clients);
        for (const ClientInfo& info : clients) {
            if (info.nConnection == nConnection)
                return info;
        }
        return {};
    }

    // The connection the registry saw open last, once it is there.
    std::uint64_t WaitForConnection()
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<ClientInfo> clients;
            m_registry.Snapshot(clients);
            if (!clients.empty() && clients.back().bOpen)
                return clients.back().nConnection;
            std::this_thread::sleep_for(2ms);
        }
        return 0;
    }


    TempDir m_temp{"tolvane-answers"};
    std::filesystem::path m_oldCwd, m_dir;
    std::atomic<int> m_bExit{0};
    std::atomic<bool> m_bAbandon{false};
    Wakeup m_wake;
    BusyFirstRowOps m_ops;
    ResponseRulesSlot m_slot;
    ClientCommandQueue m_commands{&m_wake};
    ClientRegistry m_registry;
    ServerThreadArgs m_args;
    std::thread m_thread;
    std::uint16_t m_port = 0;
    int m_nWorkers = 1;  // of the next Start
    ServerTimings m_timings{5000, 20000};
};

const Bytes kPump = MakePackage(3, "pump", 5, 2, {0x00, 0x0A, 0xFF});

struct AnswerCase {
    const char* pszName;
    const char* pszRule;
    Bytes expected;
};

class AnswerKinds : public Answers, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerKinds, ClientGetsExactlyTheReply)
{
    Start(GetParam().pszRule);
    LoopbackClient client(m_port);
    EXPECT_EQ(AnswerTo(client, kPump, GetParam().expected.size()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerKinds,
    ::testing::Values(
        AnswerCase{"Zeros", R"({"when": {}, "reply": "zeros"})", Bytes(10, 0)},
        AnswerCase{"Echo", R"({"when": {}, "reply": "echo"})", kPump},
        AnswerCase{"Nothing", R"({"when": {}, "reply": "nothing"})", {}},
        AnswerCase{"Hex", R"({"when": {}, "reply": {"hex": "06 00"}})", {0x06, 0x00}},
        AnswerCase{"Package",
                   R"({"when": {}, "reply": {"package": {"type": 8, "tag": "ack {tag}",
                       "total": "{total}", "current": "{current}", "hex": "AA BB"}}})",
                   MakePackage(8, "ack pump", 5, 2, {0xAA, 0xBB})},
        AnswerCase{"NoMatch", R"({"when": {"type": 4}, "reply": "zeros"})", {}}),
    [](const auto& info) { return std::string(info.param.pszName); });

struct WhenCase {
    const char* pszName;
    const char* pszWhen;
    bool bMatches;
};

class WhenFields : public Answers, public ::testing::WithParamInterface<WhenCase> {};

TEST_P(WhenFields, MatchOrNot)
{
    Start(std::string(R"({"when": )") + GetParam().pszWhen + R"(, "reply": {"hex": "01"}})");
    LoopbackClient client(m_port);
    EXPECT_EQ(AnswerTo(client, kPump, GetParam().bMatches ? 1 : 0), GetParam().bMatches ? Bytes{0x01} : Bytes{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhenFields,
    ::testing::Values(WhenCase{"Empty", "{}", true},
                      WhenCase{"Type", R"({"type": 3})", true},
                      WhenCase{"OtherType", R"({"type": 30})", false},
                      WhenCase{"Tag", R"({"tag": "pump"})", true},
                      WhenCase{"TagPrefixOnly", R"({"tag": "pum"})", false},
                      WhenCase{"TagLonger", R"({"tag": "pumps"})", false},
                      WhenCase{"SenderAddress", R"({"sender": "127.0.0.1"})", true},
                      WhenCase{"OtherAddress", R"({"sender": "127.0.0.2"})", false},
                      WhenCase{"OtherPort", R"({"sender": "127.0.0.1:1"})", false},
                      WhenCase{"DataPrefix", R"({"data_prefix": "00 0A"})", true},
                      WhenCase{"WholeData", R"({"data_prefix": "000AFF"})", true},
                      WhenCase{"OtherData", R"({"data_prefix": "0A"})", false},
                      WhenCase{"PrefixLongerThanData", R"({"data_prefix": "00 0A FF 00"})", false},
                      WhenCase{"AllOfThem", R"({"type": 3, "tag": "pump", "sender": "127.0.0.1", "data_prefix": "00"})", true},
                      WhenCase{"OneOfThemFails", R"({"type": 3, "tag": "valve", "data_prefix": "00"})", false}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(Answers, SenderWithItsPortMatchesThatClientOnly)
{
    LoopbackClient client;
    ASSERT_TRUE(client.Open());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(client.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string rule = R"({"when": {"sender": "127.0.0.1:)" + std::to_string(client.LocalPort()) +
                             R"("}, "reply": {"hex": "01"}})";
    Start(rule);
    ASSERT_TRUE(client.Connect(m_port));
    LoopbackClient other(m_port);
    EXPECT_EQ(AnswerTo(client, kPump, 1), Bytes{0x01});
    EXPECT_EQ(AnswerTo(other, kPump, 0), Bytes{});
}

TEST_F(Answers, NoRulesMeansTheTenZeroBytesPerPackage)
{
    Start("");
    LoopbackClient client(m_port);
    Bytes two = kPump;
    two.insert(two.end(), kMarker.begin(), kMarker.end());
    ASSERT_TRUE(client.Send(two));
    EXPECT_EQ(client.Read(20, 5s), Bytes(20, 0));
    EXPECT_EQ(client.Read(1, 100ms), Bytes{});
}

TEST_F(Answers, MacrosDataLengthAndConnection)
{
    Start(R"({"when": {}, "reply": {"package": {"type": "{data_length}", "tag": "c{connection}",
             "total": "{connection}", "current": "{type}"}}})");
    LoopbackClient client(m_port);
    const std::uint64_t nConnection = WaitForConnection();
    ASSERT_NE(nConnection, 0u);
    const std::string tag = "c" + std::to_string(nConnection);
    EXPECT_EQ(AnswerTo(client, kPump, 24),
              MakePackage(3, tag, static_cast<std::uint16_t>(nConnection), 3, {}));
}

// The delayed answer goes out after the one that came later without a delay, and the worker
// goes on serving meanwhile.
TEST_F(Answers, DelayedAnswerHoldsUpNobody)
{
    Start(R"({"when": {"type": 1}, "reply": {"hex": "01"}, "delay_ms": 300},
             {"when": {"type": 2}, "reply": {"hex": "02"}})");
    LoopbackClient client(m_port);
    const auto start = std::chrono::steady_clock::now();
    Bytes both = MakePackage(1, "slow", 1, 1, {});
    const Bytes fast = MakePackage(2, "fast", 1, 1, {});
    both.insert(both.end(), fast.begin(), fast.end());
    ASSERT_TRUE(client.Send(both));
    EXPECT_EQ(client.Read(1, 2s), Bytes{0x02});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(client.Read(1, 2s), Bytes{0x01});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
}

// The time a worker spends on a receive is none of the client's: its next package, begun in
// that receive and finished meanwhile, is not past the package deadline.
TEST_F(Answers, SlowPassCountsNotAgainstThePackageDeadline)
{
    m_timings.nPackageDeadlineMs = 50;
    m_ops.busy = 200ms;
    Start("");
    LoopbackClient client(m_port);
    const std::uint64_t nConnection = WaitForConnection();
    constexpr std::size_t kHead = 5;
    Bytes firstAndHead = kPump;
    firstAndHead.insert(firstAndHead.end(), kPump.begin(), kPump.begin() + kHead);
    ASSERT_TRUE(client.Send(firstAndHead));
    // The zero bytes go out before the first row: the worker has taken the receive.
    ASSERT_EQ(client.Read(10, 5s), Bytes(10, 0));
    ASSERT_TRUE(client.Send(Bytes(kPump.begin() + kHead, kPump.end())));
    EXPECT_EQ(client.Read(10, 5s), Bytes(10, 0));
    EXPECT_TRUE(Info(nConnection).bOpen) << "closed with reason " << static_cast<int>(Info(nConnection).reason);
}

TEST_F(Answers, UncheckedBoxAnswersNothing)
{
    m_ops.SetCheck(0);
    Start(R"({"when": {}, "reply": "echo"})");
    LoopbackClient client(m_port);
    ASSERT_TRUE(client.Send(kPump));
    ASSERT_TRUE(m_ops.WaitFor([](const RecordingWindowOps::Ops& ops) {
        return RecordingWindowOps::Table(ops).size() == 1;
    }));
    EXPECT_EQ(client.Read(1, 100ms), Bytes{});
}

// The echo of every package is far more than the socket buffers hold; the worker stops
// reading from a client it owes that much, and the stop still ends within its bound.
TEST_F(Answers, ClientThatNeverReadsIsClosedAtTheStop)
{
    Start(R"({"when": {}, "reply": "echo"})");
    LoopbackClient flooder(m_port);
    const int nRcvBuf = 4096;
    ASSERT_EQ(::setsockopt(flooder.Fd(), SOL_SOCKET, SO_RCVBUF, &nRcvBuf, sizeof nRcvBuf), 0);
    const timeval tv{1, 0};
    ASSERT_EQ(::setsockopt(flooder.Fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
    const Bytes package = MakeCountingPackage("flood", 1000);
    Bytes burst;
    for (int i = 0; i < 256; ++i)
        burst.insert(burst.end(), package.begin(), package.end());
    // Sends until the server has stopped taking them in: its owed answers reached the bound.
    for (int i = 0; i < 400 && flooder.Send(burst); ++i) {
    }
    const std::uint64_t nConnection = WaitForConnection();
    const std::uint64_t nOut = Info(nConnection).totals.nBytesOut;
    const std::uint64_t nIn = Info(nConnection).totals.nBytesIn;
    EXPECT_LT(nIn, 400u * burst.size()) << "the server never stopped reading";
    EXPECT_LE(nIn - nOut, 8u << 20) << "owed beyond the bound";

    const auto start = std::chrono::steady_clock::now();
    auto stopped = std::async(std::launch::async, [&] { Stop(); });
    const bool bStopped = stopped.wait_for(2500ms) == std::future_status::ready;
    EXPECT_TRUE(bStopped) << "the stop still waits for the client";
    if (!bStopped)
        flooder.Close();
    stopped.wait();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    EXPECT_EQ(Info(nConnection).reason, CloseReason::Stop);
}

TEST_F(Answers, SendPackageAndDisconnectThroughTheQueue)
{
    Start("");
    LoopbackClient client(m_port);
    const std::uint64_t nConnection = WaitForConnection();
    ASSERT_NE(nConnection, 0u);
    const Bytes package = MakePackage(5, "hello", 1, 1, {1, 2, 3});
    m_commands.Post({ClientCommand::Kind::Send, nConnection, package});
    m_commands.Post({ClientCommand::Kind::Send, nConnection, package});
    Bytes twice = package;
    twice.insert(twice.end(), package.begin(), package.end());
    EXPECT_EQ(client.Read(twice.size(), 5s), twice);
    EXPECT_TRUE(WaitUntil([&] { return Info(nConnection).totals.nBytesOut == twice.size(); }));

    m_commands.Post({ClientCommand::Kind::Disconnect, nConnection, {}});
    EXPECT_TRUE(client.WaitClosed(5s));
    EXPECT_TRUE(WaitUntil([&] { return !Info(nConnection).bOpen; }));
    EXPECT_EQ(Info(nConnection).reason, CloseReason::Disconnected);

    m_commands.Post({ClientCommand::Kind::Send, nConnection, package});
    std::vector<ClientCommandFailure> failures;
    EXPECT_TRUE(WaitUntil([&] {
        m_registry.TakeFailures(failures);
        return !failures.empty();
    }));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].nConnection, nConnection);
    EXPECT_EQ(failures[0].why, "the client is gone");
}

// One client per worker: each command reaches the worker that holds its connection, each
// worker releases its own delayed answers on time, and a command for a connection that has
// gone is told failed once.
TEST_F(Answers, CommandsAndDelaysOnSeveralWorkers)
{
    constexpr int kClients = 4;
    m_nWorkers = kClients;
    Start(R"({"when": {"type": 1}, "reply": {"hex": "01"}, "delay_ms": 200})");
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    std::vector<std::uint64_t> connections;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(m_port));
        ASSERT_TRUE(WaitUntil([&] {
            std::vector<ClientInfo> infos;
            m_registry.Snapshot(infos);
            return infos.size() == connections.size() + 1;
        }));
        connections.push_back(WaitForConnection());
    }
    const auto PackageFor = [](int i) { return MakePackage(7, "to" + std::to_string(i), 1, 1, {}); };
    for (int i = 0; i < kClients; ++i)
        m_commands.Post({ClientCommand::Kind::Send, connections[i], PackageFor(i)});
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(clients[i]->Read(PackageFor(i).size(), 5s), PackageFor(i)) << "client " << i;

    const Bytes delayed = MakePackage(1, "later", 1, 1, {});
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(AnswerTo(*clients[i], delayed, 0), Bytes{}) << "client " << i;
        // Well before the 5 s wait would end by itself.
        EXPECT_EQ(clients[i]->Read(1, 2s), Bytes{0x01}) << "client " << i;
    }

    m_commands.Post({ClientCommand::Kind::Disconnect, connections[2], {}});
    EXPECT_TRUE(clients[2]->WaitClosed(5s));
    EXPECT_TRUE(WaitUntil([&] { return Info(connections[2]).reason == CloseReason::Disconnected; }));
    m_commands.Post({ClientCommand::Kind::Send, connections[2], PackageFor(2)});
    m_commands.Post({ClientCommand::Kind::Send, connections[3], PackageFor(3)});
    EXPECT_EQ(clients[3]->Read(PackageFor(3).size(), 5s), PackageFor(3));
    std::vector<ClientCommandFailure> failures;
    std::vector<ClientCommandFailure> taken;
    EXPECT_TRUE(WaitUntil([&] {
        m_registry.TakeFailures(taken);
        failures.insert(failures.end(), taken.begin(), taken.end());
        return !failures.empty();
    }));
    m_registry.TakeFailures(taken);
    failures.insert(failures.end(), taken.begin(), taken.end());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].nConnection, connections[2]);
    EXPECT_EQ(failures[0].why, "the client is gone");
    for (int i : {0, 1, 3})
        EXPECT_TRUE(Info(connections[i]).bOpen) << "client " << i;
}

TEST_F(Answers, ResetCommandResetsTheConnection)
{
    Start("");
    LoopbackClient client(m_port);
    const std::uint64_t nConnection = WaitForConnection();
    m_commands.Post({ClientCommand::Kind::Reset, nConnection, {}});
    ASSERT_TRUE(client.WaitReadable(5s));
    unsigned char byte;
    EXPECT_EQ(::recv(client.Fd(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_TRUE(WaitUntil([&] { return Info(nConnection).reason == CloseReason::ResetByUser; }));
}

TEST_F(Answers, RulesSwappedWhileRunningApplyToTheNextPackage)
{
    Start("");
    LoopbackClient client(m_port);
    ASSERT_TRUE(client.Send(kPump));
    EXPECT_EQ(client.Read(10, 5s), Bytes(10, 0));
    auto pRules = std::make_shared<ResponseRules>();
    std::string error;
    ASSERT_TRUE(pRules->Parse(R"({"rules": [{"when": {}, "reply": {"hex": "AB"}}]})", "t", error));
    m_slot.Set(pRules);
    ASSERT_TRUE(client.Send(kPump));
    EXPECT_EQ(client.Read(1, 5s), Bytes{0xAB});
}

}  // namespace

namespace {

// A client that reads no answers, sending packages until the server takes no more (or all of
// them): what it is owed over time decides whether the server goes on reading it, and a
// server that stops reading never lets the package deadline end the connection.
struct OwedCase {
    const char* pszName;
    const char* pszRule;
    std::size_t nDataBytes;  // of each package
    std::size_t nPackages;   // sent at most
    bool bAllTakenIn;        // else the server stops reading it (and keeps it open)
};

const OwedCase kOwedCases[] = {
    // Echoes due at once: reading stops at 256 KiB owed, usually mid-package.
    {"EchoesOwed", R"({"when": {}, "reply": "echo"})", 1000, 100000, false},
    // Delayed answers are not owed yet: 4 MB of them is taken in whole.
    {"DelayedEchoes", R"({"when": {}, "reply": "echo", "delay_ms": 60000})", 1000, 4000, true},
    // Past 65 536 delayed answers the server stops reading until some fall due.
    {"DelayedAnswersPastTheirCount", R"({"when": {}, "reply": {"hex": "01"}, "delay_ms": 60000})",
     0, 2000000, false},
};

void PrintTo(const OwedCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class OwedAnswers : public Answers, public ::testing::WithParamInterface<OwedCase> {};

TEST_P(OwedAnswers, NoDeadlineWhileTheServerDoesNotRead)
{
    m_timings.nPackageDeadlineMs = 300;
    Start(GetParam().pszRule);
    LoopbackClient client(m_port);
    const int nRcvBuf = 4096;
    ASSERT_EQ(::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &nRcvBuf, sizeof nRcvBuf), 0);
    // A send that has waited this long shows the server has not read for longer than the
    // deadline.
    const timeval tv{1, 0};
    ASSERT_EQ(::setsockopt(client.Fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
    const std::uint64_t nConnection = WaitForConnection();
    const Bytes package = MakeCountingPackage("owed", static_cast<std::uint16_t>(GetParam().nDataBytes));
    constexpr std::size_t kBurst = 256;
    Bytes burst;
    for (std::size_t i = 0; i < kBurst; ++i)
        burst.insert(burst.end(), package.begin(), package.end());
    std::size_t nSent = 0;
    bool bSendsWent = true;
    for (; nSent < GetParam().nPackages && bSendsWent; nSent += kBurst)
        bSendsWent = client.Send(burst);
    if (GetParam().bAllTakenIn) {
        ASSERT_TRUE(bSendsWent);
        EXPECT_TRUE(WaitUntil([&] { return Info(nConnection).totals.nBytesIn == nSent * package.size(); }))
            << Info(nConnection).totals.nBytesIn << " of " << nSent * package.size();
    } else {
        EXPECT_FALSE(bSendsWent) << "the server never stopped reading";
    }
    EXPECT_TRUE(Info(nConnection).bOpen) << "closed with reason " << static_cast<int>(Info(nConnection).reason);
    Stop();
    EXPECT_EQ(Info(nConnection).reason, CloseReason::Stop);
}

INSTANTIATE_TEST_SUITE_P(Cases, OwedAnswers, ::testing::ValuesIn(kOwedCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
