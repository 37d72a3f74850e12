// SPDX-License-Identifier: GPL-3.0-or-later
// The session store behind the real worker, fed by clients over loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/CountingWindowOps.h"
#include "tests/FaultTools.h"
#include "tests/LoopbackClient.h"
#include "tests/LoopbackServer.h"
#include "tests/SessionFileCheck.h"
#include "tests/SmallFileSystem.h"
#include "tests/support/TestPackages.h"
#include "tests/support/TempDir.h"
#include "session/SessionFilter.h"
#include "session/SessionReader.h"
#include "session/SessionStore.h"

namespace {

// Responses off, so that a flooding client need not read.
class SilentWindowOps : public CountingWindowOps {
public:
    int GetCheck(int) override { return 0; }
};

class SessionStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_temp.Path().empty());
        m_dir = m_temp.Path();
        m_path = (m_dir / "session.sqlite").string();
    }

    std::vector<HistoryRow> AllRows()
    {
        SessionReader reader;
        EXPECT_TRUE(reader.Open(m_path)) << reader.LastError();
        std::vector<HistoryRow> rows;
        EXPECT_TRUE(reader.RowsInRange(1, reader.LastSeq(), rows));
        return rows;
    }

    TempDir m_temp{"tolvane-session"};
    std::filesystem::path m_dir;
    std::string m_path;
    // Counts the rows shown, which tells a test how far the worker has got. As a fixture member it
    // outlives the servers that refer to it.
    SilentWindowOps m_ops;
};

// What a client sent and the local port it sent from, for comparison with the sender text in the
// stored row.
struct SentPackage {
    std::uint16_t nClientPort;
    std::vector<unsigned char> bytes;
};

// Three clients take turns, each package different in every field; one announces more
// data than is kept.
std::vector<unsigned char> PackageFor(int nClient, int n)
{
    // The name is longer than a tag may be and is cut to 16 bytes below: client 0 sends
    // "c0-tag-012345678", which fills the field completely.
    const std::string tag = "c" + std::to_string(nClient) + "-tag-0123456789abcdef";
    // Sizes vary widely with n: 0 gives no data at all, 13 gives 1261 bytes, and 14 wraps round to
    // 58. The empty case is why the first byte is set only after a check.
    std::vector<unsigned char> data = CountingData(static_cast<std::size_t>(n * 97 % 1300));
    if (!data.empty())
        data[0] = static_cast<unsigned char>(nClient);
    return MakePackage(static_cast<std::uint16_t>(n + nClient), std::string_view(tag).substr(0, 16),
                       static_cast<std::uint16_t>(n * 3), static_cast<std::uint16_t>(n), data);
}

}  // namespace

TEST_F(SessionStoreTest, KeepsEveryPackageOfInterleavedClientsAsSent)
{
    SessionStore store;
    ASSERT_TRUE(store.Start(m_path)) << store.LastError();
    LoopbackServer server(m_ops, ServerTimings{5000, 5000}, &store);
    ASSERT_NE(server.Port(), 0);
    LoopbackClient clients[3];
    for (LoopbackClient& client : clients)
        ASSERT_TRUE(client.Connect(server.Port()));
    // Every accept restarts the Index; a package may come before a later client's accept.
    ASSERT_TRUE(fault::WaitUntil([&] { return m_ops.nClients == 3; }));
    std::vector<SentPackage> sent;
    for (int n = 0; n < 40; ++n) {
        for (int c = 0; c < 3; ++c) {
            sent.push_back({clients[c].LocalPort(), PackageFor(c, n)});
            ASSERT_TRUE(clients[c].Send(sent.back().bytes));
            // One package at a time, so that the order of arrival is the order sent.
            const long nWanted = static_cast<long>(sent.size());
            ASSERT_TRUE(fault::WaitUntil([&] { return m_ops.nRows >= nWanted; }));
        }
    }
    server.Stop();
    ASSERT_TRUE(store.Stop()) << store.LastError();

    const std::vector<HistoryRow> rows = AllRows();
    ASSERT_EQ(rows.size(), sent.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<unsigned char>& bytes = sent[i].bytes;
        const std::size_t nKept = std::min(bytes.size(), kHeaderSize + kMaxDataInBuf);
        EXPECT_EQ(rows[i].nSeq, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(rows[i].nRowIndex, static_cast<int>(i + 1));
        EXPECT_EQ(rows[i].sender, "127.0.0.1:" + std::to_string(sent[i].nClientPort));
        EXPECT_EQ(rows[i].bytes, std::vector<unsigned char>(bytes.begin(), bytes.begin() + nKept));
    }
    EXPECT_EQ(SessionNumber(m_path, "SELECT count(*) FROM connections WHERE packages = 40 "
                                    "AND close_reason = 'stop' AND closed_us >= opened_us"), 3);
    EXPECT_EQ(SessionNumber(m_path, "SELECT count(*) FROM runs WHERE stopped_us >= started_us"), 1);
}

TEST_F(SessionStoreTest, ConnectionClosedMidPackageKeepsItsUnfinishedBytes)
{
    SessionStore store;
    ASSERT_TRUE(store.Start(m_path));
    LoopbackServer server(m_ops, ServerTimings{5000, 5000}, &store);
    LoopbackClient client(server.Port());
    std::vector<unsigned char> bytes = MakeCountingPackage("whole", 4);
    const std::vector<unsigned char> cut = MakePackage(3, "cut", 1, 1, CountingData(5), 10);
    bytes.insert(bytes.end(), cut.begin(), cut.end());
    ASSERT_TRUE(client.Send(bytes));
    client.Close();
    EXPECT_TRUE(WaitForSessionNumber(
        m_path, "SELECT count(*) FROM connections WHERE close_reason = 'closed by peer'", 1));
    server.Stop();
    ASSERT_TRUE(store.Stop());

    SqliteDb db;
    ASSERT_TRUE(db.Open(m_path, false));
    SqliteStatement stmt(db, "SELECT unfinished, packages, bytes_in FROM connections");
    ASSERT_TRUE(stmt.Step());
    const std::string_view unfinished = stmt.Blob(0);
    EXPECT_EQ(std::vector<unsigned char>(unfinished.begin(), unfinished.end()), cut);
    EXPECT_EQ(stmt.Int(1), 1);
    EXPECT_EQ(stmt.Int(2), static_cast<std::int64_t>(bytes.size()));
}

TEST_F(SessionStoreTest, FloodBeyondTheQueueIsAccountedForInGaps)
{
    SessionStore store(64, 64 * 1024);
    ASSERT_TRUE(store.Start(m_path));
    LoopbackServer server(m_ops, ServerTimings{5000, 5000}, &store);
    LoopbackClient client(server.Port());
    constexpr int kPackages = 200000;
    std::vector<unsigned char> batch;
    for (int i = 0; i < 500; ++i) {
        const std::vector<unsigned char> one = MakeCountingPackage("flood", 16);
        batch.insert(batch.end(), one.begin(), one.end());
    }
    for (int n = 0; n < kPackages / 500; ++n)
        ASSERT_TRUE(client.Send(batch));
    fault::WaitUntil([&] { return m_ops.nRows >= kPackages; }, std::chrono::seconds(60));
    ASSERT_EQ(m_ops.nRows, kPackages);
    server.Stop();
    ASSERT_TRUE(store.Stop());

    const std::int64_t nKept = SessionNumber(m_path, "SELECT count(*) FROM packages");
    EXPECT_EQ(SessionNumber(m_path, "SELECT max(seq) FROM packages"), nKept);
    EXPECT_GT(SessionNumber(m_path, "SELECT count(*) FROM gaps"), 0);
    EXPECT_EQ(nKept + SessionNumber(m_path, "SELECT sum(packages) FROM gaps"), kPackages);
    EXPECT_EQ(SessionNumber(m_path, "SELECT count(*) FROM gaps WHERE after_seq > "
                                    "(SELECT max(seq) FROM packages) OR after_seq < 0"), 0);
    EXPECT_EQ(static_cast<std::int64_t>(store.NotKept()), kPackages - nKept);
}

// Several threads hand packages over at once, as several workers would: the seqs still run
// 1, 2, 3 ... and follow the order of the hand-over within each thread.
TEST_F(SessionStoreTest, SeqHasNoHolesWhenThreadsPushAtOnce)
{
    SessionStore store;
    ASSERT_TRUE(store.Start(m_path));
    const std::vector<unsigned char> bytes = MakeCountingPackage("t", 8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            store.Opened(static_cast<std::uint64_t>(t + 1), PackageSender{0x7F000001, 1000}, 0);
            for (int i = 1; i <= 5000; ++i) {
                PackageRecord record;
                record.nConnection = static_cast<std::uint64_t>(t + 1);
                record.nPackageIndex = i;
                record.pBytes = bytes.data();
                store.Package(record);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(store.Stop());
    EXPECT_EQ(SessionNumber(m_path, "SELECT count(*) FROM packages"), 20000);
    EXPECT_EQ(SessionNumber(m_path, "SELECT max(seq) FROM packages"), 20000);
    // Within one thread a later package never has a smaller seq.
    SqliteDb db;
    ASSERT_TRUE(db.Open(m_path, false));
    SqliteStatement stmt(db, "SELECT connection, seq FROM packages ORDER BY connection, row_index");
    std::map<std::int64_t, std::int64_t> lastSeq;
    while (stmt.Step()) {
        EXPECT_GT(stmt.Int(1), lastSeq[stmt.Int(0)]);
        lastSeq[stmt.Int(0)] = stmt.Int(1);
    }
}

// The disk fills mid-session: the reason is told at once, what comes meanwhile is counted in
// `gaps` as lost to the full disk, and packages are kept again once there is room, with the
// seqs going on without a hole and the connection's events all there.
TEST_F(SessionStoreTest, AFullDiskLosesPackagesIntoGapsAndKeepsAgainOnceThereIsRoom)
{
    SmallFileSystem small(m_dir / "small", "2m");
    if (!small.Mounted())
        GTEST_SKIP() << "mounting a tmpfs: " << std::strerror(small.Error());
    const std::string path = (m_dir / "small" / "s.sqlite").string();
    SessionStore store;
    ASSERT_TRUE(store.Start(path)) << store.LastError();
    const std::vector<unsigned char> bytes = MakeCountingPackage("full", 1000);
    long nPushed = 0;
    const auto push = [&] {
        PackageRecord record;
        record.nConnection = 1;
        record.nPackageIndex = static_cast<int>(++nPushed);
        record.pBytes = bytes.data();
        store.Package(record);
    };
    store.Opened(1, PackageSender{0x7F000001, 4000}, 1);
    push();
    ASSERT_TRUE(WaitForSessionNumber(path, "SELECT count(*) FROM packages", 1));

    SmallFileSystem::FillWith(m_dir / "small" / "filler");
    EXPECT_TRUE(fault::WaitUntil([&] { push(); return !store.Trouble().empty(); }));
    EXPECT_EQ(store.Trouble(), "database or disk is full");
    std::filesystem::remove(m_dir / "small" / "filler");
    EXPECT_TRUE(fault::WaitUntil([&] { push(); return store.Trouble().empty(); }));
    push();
    ConnectionEnd end;
    end.nConnection = 1;
    end.nTimeUs = 2;
    store.Closed(end);
    EXPECT_FALSE(store.Stop());
    EXPECT_EQ(store.LastError(), "database or disk is full");

    const std::int64_t nKept = SessionNumber(path, "SELECT count(*) FROM packages");
    const std::int64_t nLost = SessionNumber(path, "SELECT sum(packages) FROM gaps WHERE reason = 'disk full'");
    EXPECT_GT(nLost, 0);
    EXPECT_GT(nKept, 2);
    EXPECT_EQ(nKept + nLost, nPushed);
    EXPECT_EQ(SessionNumber(path, "SELECT max(seq) FROM packages"), nKept);
    EXPECT_EQ(static_cast<std::int64_t>(store.NotKept()), nLost);
    EXPECT_EQ(SessionNumber(path, "SELECT count(*) FROM connections WHERE closed_us = 2"), 1);
}
