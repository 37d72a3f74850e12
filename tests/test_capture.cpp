// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "capture/CaptureRecorder.h"
#include "capture/PcapFile.h"
#include "tests/CaptureFileCheck.h"
#include "tests/SmallFileSystem.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPackages.h"

using namespace std::chrono_literals;
using namespace capture_check;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr std::uint16_t kServerPort = 5020;
constexpr std::int64_t kStartUs = 1'700'000'000'000'000;


// Checks the condition at least once, even with a limit of 0, and then every 10 ms. The limit is
// looked at only between checks, so a slow condition, such as one that runs tshark, can make the
// wait longer than `limit`.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// On 127.0.0.1, or on ::1 when `bIPv6`.
CaptureConnection Connection(std::uint64_t nId, std::uint16_t nClientPort, bool bIPv6 = false)
{
    CaptureConnection conn{nId, kLoopback, nClientPort, kLoopback, kServerPort};
    if (bIPv6) {
        // The IPv4 fields are 0 here. The address ::1 is fifteen zero bytes and a last byte of 1,
        // so setting index 15 is enough.
        conn = CaptureConnection{nId, 0, nClientPort, 0, kServerPort};
        conn.bIPv6 = true;
        conn.client6[15] = 1;
        conn.server6[15] = 1;
    }
    return conn;
}

// The bytes depend on the type, so that data swapped between packages shows: type 2 gives 2, 33,
// 64 and so on. The unsigned char cast lets the values wrap at 256.
Bytes Package(std::uint16_t nType, std::size_t nDataSize)
{
    Bytes data(nDataSize);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 31 + nType);
    return MakePackage(nType, "tag" + std::to_string(nType), 1, 1, data);
}

Bytes Joined(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// What one connection does, as the worker tells it: chunks received, responses sent, and
// how it ends (nothing: still open when the recording stops).
struct Step {
    bool bReceived;
    Bytes bytes;
};

// The port is not part of a case: Play gives each one the first port plus its index, and the test
// finds it again the same way.
struct ConnectionCase {
    const char* pszName;
    bool bOpenedSeen;  // false: the recording began while the connection was open
    std::vector<Step> steps;
    // Without a value Play makes no Closed call, and the file must then show neither FIN nor RST,
    // which is an empty `pszCloseSeen`.
    std::optional<CaptureClose> close;
    const char* pszCloseSeen;  // who ends it and how, as the file shows it
};

// One step for each byte makes one Received call for each, so even the package header arrives in
// pieces.
std::vector<Step> ByteByByte(const Bytes& bytes)
{
    std::vector<Step> steps;
    for (unsigned char c : bytes)
        steps.push_back({true, {c}});
    return steps;
}

std::vector<Step> Answered(int nPackages)
{
    std::vector<Step> steps;
    for (int i = 0; i < nPackages; ++i) {
        steps.push_back({true, Package(static_cast<std::uint16_t>(i + 1), 5)});
        steps.push_back({false, Bytes(10, 0)});
    }
    return steps;
}

Bytes Prefix(const Bytes& bytes, std::size_t nSize)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(nSize));
}

// These bytes form no package on purpose: the capture has to hold what came over the connection,
// whether or not it can be parsed.
Bytes Garbage(std::size_t nSize)
{
    Bytes bytes(nSize);
    for (std::size_t i = 0; i < nSize; ++i)
        bytes[i] = static_cast<unsigned char>((i * 7919) >> 3);
    return bytes;
}

// The list covers the ways a stream can be cut and ended. The 150000-byte chunk needs several
// packets, as an IPv4 packet's length field ends at 65535, and the 13-byte prefix ends inside a
// package header. The case without steps is opened and closed in the same round with the same
// time.
std::vector<ConnectionCase> ConnectionCases()
{
    const Bytes three = Joined({Package(1, 0), Package(2, 3), Package(3, 1000)});
    return {
        {"package split byte by byte", true, ByteByByte(Package(7, 6)), CaptureClose::PeerClosed,
         "client FIN"},
        {"three packages in one chunk", true, {{true, three}}, CaptureClose::PeerClosed,
         "client FIN"},
        {"1500-byte package", true, {{true, Package(9, 1476)}}, CaptureClose::PeerClosed,
         "client FIN"},
        {"responses", true, Answered(3), CaptureClose::PeerClosed, "client FIN"},
        {"reset in a package", true, {{true, Prefix(Package(4, 8), 13)}},
         CaptureClose::PeerReset, "client RST"},
        {"server close", true, {{true, Package(5, 2)}, {false, Bytes(10, 0)}},
         CaptureClose::ServerClosed, "server FIN"},
        {"seen first mid-connection", false, Answered(2), CaptureClose::PeerClosed, "client FIN"},
        {"chunk larger than one IPv4 packet", true, {{true, Garbage(150000)}, {true, Garbage(3)}},
         CaptureClose::ServerClosed, "server FIN"},
        {"garbage and an empty chunk", true, {{true, Garbage(17)}, {true, {}}}, std::nullopt, ""},
        {"closed with nothing said", true, {}, CaptureClose::PeerClosed, "client FIN"},
    };
}

// Plays the cases as the worker would call its sink: one step of each open connection in
// turn, so that the connections interleave in the file.
void Play(CaptureSink& sink, const std::vector<ConnectionCase>& cases, std::uint16_t nFirstPort,
          bool bIPv6 = false)
{
    std::int64_t nTimeUs = kStartUs;
    std::size_t nStep = 0;
    // Each pass is one round over the connections. A case with n steps uses rounds 0 to n-1 and is
    // closed in round n, so a round with any step left must be followed by another. The longest
    // case thus still gets its close before the loop ends.
    for (bool bAny = true; bAny; ++nStep) {
        bAny = false;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const ConnectionCase& c = cases[i];
            const auto nPort = static_cast<std::uint16_t>(nFirstPort + i);
            const CaptureConnection conn = Connection(i + 1, nPort, bIPv6);
            // The time moves on for each case in each round, even where no call is made, so the
            // times in the file never go back.
            nTimeUs += 250;
            // Where the opening was not seen, the first call the sink gets for the connection is
            // its first step.
            if (nStep == 0 && c.bOpenedSeen)
                sink.Opened(conn, nTimeUs);
            if (nStep < c.steps.size()) {
                const Step& s = c.steps[nStep];
                if (s.bReceived)
                    sink.Received(conn, s.bytes.data(), s.bytes.size(), nTimeUs);
                else
                    sink.Sent(conn, s.bytes.data(), s.bytes.size(), nTimeUs);
            } else if (nStep == c.steps.size() && c.close) {
                // Reached once for each case that has a close, in the round just after its last
                // step.
                sink.Closed(conn, *c.close, nTimeUs);
            }
            bAny = bAny || nStep < c.steps.size();
        }
    }
}

// Who sent the first FIN or RST of each connection, by the client's port.
std::map<std::uint16_t, std::string> FirstCloseBy(const std::filesystem::path& file)
{
    std::map<std::uint16_t, std::string> closes;
    const ToolResult r = Tshark(file, "tcp.flags.fin == 1 || tcp.flags.reset == 1",
                                {"tcp.srcport", "tcp.dstport", "tcp.flags.reset"});
    for (const std::string& line : SplitLines(r.out)) {
        const std::vector<std::string> cells = SplitTabs(line);
        if (cells.size() != 3)
            continue;
        // The server's port is the same in all connections, so it tells the direction; the other
        // cell is then the client's port, which names the connection.
        const bool bFromServer = std::stoi(cells[0]) == kServerPort;
        const auto nClientPort = static_cast<std::uint16_t>(std::stoi(cells[bFromServer ? 1 : 0]));
        // tshark may print a set flag as 1 or as True.
        const std::string what = std::string(bFromServer ? "server " : "client ") +
                                 (cells[2] == "1" || cells[2] == "True" ? "RST" : "FIN");
        // The rows come in file order and try_emplace keeps the first entry, so the other side's
        // later FIN does not replace who closed first.
        closes.try_emplace(nClientPort, what);
    }
    return closes;
}

// The limits handed to the CaptureRecorder's constructor: how many calls and how many bytes may
// wait for the writer.
struct QueueSize {
    const char* pszName;
    std::size_t nCalls;
    std::size_t nBytes;
    bool bIPv6 = false;  // the connections are IPv6 ones
};

// GoogleTest finds this by the argument's type and shows the name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const QueueSize& q, std::ostream* os)
{
    *os << q.pszName;
}

class CaptureRecording : public testing::TestWithParam<QueueSize> {
protected:
    // A skip in SetUp also keeps the test body from running.
    void SetUp() override
    {
        if (!HasTshark())
            GTEST_SKIP() << kTshark << " is missing: the capture files cannot be read back";
    }
    TempDir m_dir{"tolvane-capture"};
};

// A queue far smaller than one chunk makes the worker wait for the writer and splits chunks.
INSTANTIATE_TEST_SUITE_P(Queues, CaptureRecording,
                         testing::Values(QueueSize{"default", CaptureRecorder::kQueuedCalls,
                                                   CaptureRecorder::kQueuedBytes},
                                         QueueSize{"tiny", 4, 64},
                                         QueueSize{"ipv6", CaptureRecorder::kQueuedCalls,
                                                   CaptureRecorder::kQueuedBytes, true}),
                         [](const testing::TestParamInfo<QueueSize>& info) {
                             // This becomes part of the test's name, so it may hold only letters,
                             // digits and underscores.
                             return info.param.pszName;
                         });

}  // namespace

// All cases go through one recorder into one file, which tshark then reads back. The test compares
// four things: the addresses, the TCP analysis, each direction's payload and who closed first. The
// queue sizes must make no difference to any of them, since they only change how long the caller
// waits and how chunks are split.
TEST_P(CaptureRecording, FileHoldsEveryByteAsCleanTcp)
{
    const std::filesystem::path file = m_dir.Path() / "all.pcap";
    const std::vector<ConnectionCase> cases = ConnectionCases();
    constexpr std::uint16_t kFirstPort = 40001;
    {
        CaptureRecorder recorder(GetParam().nCalls, GetParam().nBytes);
        ASSERT_TRUE(recorder.Start(file.string())) << recorder.LastError();
        EXPECT_TRUE(recorder.IsRecording());
        EXPECT_EQ(recorder.Path(), file.string());
        Play(recorder, cases, kFirstPort, GetParam().bIPv6);
        EXPECT_TRUE(recorder.Stop()) << recorder.LastError();
        EXPECT_FALSE(recorder.IsRecording());
    }
    const std::string strFamily = GetParam().bIPv6 ? "ipv6.src == ::1 && ipv6.dst == ::1"
                                                   : "ip.src == 127.0.0.1 && ip.dst == 127.0.0.1";
    // The negated filter finds any frame with other addresses. The next check is needed too,
    // because an empty file would also have none of those.
    EXPECT_EQ(SplitLines(Tshark(file, "!(" + strFamily + ")", {"frame.number"}).out).size(), 0u);
    EXPECT_GT(SplitLines(Tshark(file, strFamily, {"frame.number"}).out).size(), 0u);

    const std::vector<std::string> faults = AnalysisFaults(file);
    EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
    const auto payloads = PayloadsByPorts(file);
    const auto closes = FirstCloseBy(file);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].pszName);
        const auto nPort = static_cast<std::uint16_t>(kFirstPort + i);
        // The chunks are joined for each direction, because only the bytes and their order must
        // survive; where the packets are cut is up to the recorder.
        Bytes received, sent;
        for (const Step& s : cases[i].steps) {
            Bytes& into = s.bReceived ? received : sent;
            into.insert(into.end(), s.bytes.begin(), s.bytes.end());
        }
        // The keys are source port, then destination port. A direction that carried no data may
        // have no entry, which counts as empty.
        const auto in = payloads.find({nPort, kServerPort});
        const auto out = payloads.find({kServerPort, nPort});
        EXPECT_EQ(in != payloads.end() ? in->second : Bytes(), received);
        EXPECT_EQ(out != payloads.end() ? out->second : Bytes(), sent);
        const auto close = closes.find(nPort);
        EXPECT_EQ(close != closes.end() ? close->second : "", cases[i].pszCloseSeen);
    }
}

namespace {

// Unlike CaptureRecording this takes no parameter, so each test picks the queue size it needs.
class CaptureFile : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HasTshark())
            GTEST_SKIP() << kTshark << " is missing: the capture files cannot be read back";
    }

    // One connection that sends a package, is answered and stays open.
    static void PlayOpenConnection(CaptureSink& sink, std::uint64_t nId, std::int64_t nTimeUs)
    {
        // Each id has its own client port, so connection 1 is 41001; tests that go on with it
        // later have to build the same one.
        const CaptureConnection conn = Connection(nId, static_cast<std::uint16_t>(41000 + nId));
        const Bytes package = Package(1, 4);
        const Bytes response(10, 0);
        sink.Opened(conn, nTimeUs);
        sink.Received(conn, package.data(), package.size(), nTimeUs + 10);
        sink.Sent(conn, response.data(), response.size(), nTimeUs + 20);
    }

    // Gives -1 when tshark fails or complains, so that a file that reads only in part cannot match
    // an expected count. The empty filter lets every frame through.
    static int FrameCount(const std::filesystem::path& file)
    {
        const ToolResult r = Tshark(file, "", {"frame.number"});
        return r.nExitCode == 0 && Complaints(r.err).empty() ? static_cast<int>(SplitLines(r.out).size())
                                                              : -1;
    }

    TempDir m_dir{"tolvane-capture"};
};

// The timeout of 0 asks about this moment and does not wait. poll also returns 1 for a hang-up or
// an error on the descriptor.
bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

}  // namespace

// Guards the checks above: a file with a damaged IPv4 header and a damaged TCP segment must
// show as faulty.
TEST_F(CaptureFile, DamagedChecksumsAreSeen)
{
    const std::filesystem::path file = m_dir.Path() / "damaged.pcap";
    {
        CaptureRecorder recorder;
        ASSERT_TRUE(recorder.Start(file.string()));
        PlayOpenConnection(recorder, 1, kStartUs);
    }
    // The file must be clean first, or the two faults counted below could have been there already.
    ASSERT_TRUE(AnalysisFaults(file).empty());
    std::string bytes = ReadWholeFile(file);
    constexpr std::size_t kFirstPacket = 24 + 16;  // file header, record header
    // This is byte 48 of the file. The IPv4 header checksum covers the time to live and the TCP
    // checksum does not, so this damage gives one fault only.
    bytes[kFirstPacket + 8] ^= 0x01;               // the first packet's time to live
    // It lies in the TCP segment, which the IPv4 header checksum does not cover, so it is the
    // second fault.
    bytes.back() ^= 0x01;                          // the last packet's last byte
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(AnalysisFaults(file).size(), 2u) << testing::PrintToString(AnalysisFaults(file));
}

// Either way the file ends complete: everything queued is written and the file closed.
TEST_F(CaptureFile, CompleteAfterStopAndAfterDestruction)
{
    for (const bool bStop : {true, false}) {
        SCOPED_TRACE(bStop ? "Stop" : "destruction");
        const std::filesystem::path file = m_dir.Path() / (bStop ? "stop.pcap" : "destroyed.pcap");
        {
            CaptureRecorder recorder;
            ASSERT_TRUE(recorder.Start(file.string()));
            // That is 600 calls, each connection 100 us after the last and lasting 20 us, so the
            // times stay in order.
            for (std::uint64_t nId = 1; nId <= 200; ++nId)
                PlayOpenConnection(recorder, nId, kStartUs + static_cast<std::int64_t>(nId) * 100);
            // Without Stop, the recorder's destructor at the end of this block has to write out
            // the queue.
            if (bStop) {
                EXPECT_TRUE(recorder.Stop());
            }
        }
        // Seven frames each: three that open the connection, then two for the package and two for
        // the response, each with its acknowledgement. The connections stay open, so there is no
        // FIN.
        EXPECT_EQ(FrameCount(file), 200 * 7);
        EXPECT_TRUE(AnalysisFaults(file).empty());
    }
}

TEST_F(CaptureFile, ReadableWhileRecording)
{
    const std::filesystem::path file = m_dir.Path() / "running.pcap";
    CaptureRecorder recorder;
    ASSERT_TRUE(recorder.Start(file.string()));
    PlayOpenConnection(recorder, 1, kStartUs);
    // Nothing here stops or flushes the recording, so the writer has to bring the frames to the
    // file by itself. A read that comes too early gives a lower count or -1 and is tried again.
    EXPECT_TRUE(WaitFor([&] { return FrameCount(file) == 7; }, 5s)) << FrameCount(file);
    EXPECT_TRUE(recorder.IsRecording());
}

TEST_F(CaptureFile, StartOnAPathThatCannotBeOpenedFailsAtOnce)
{
    const struct {
        std::filesystem::path path;
        const char* pszReason;
    } cases[] = {
        {m_dir.Path() / "missing" / "x.pcap", "No such file or directory"},
        {m_dir.Path(), "Is a directory"},
    };
    // One recorder for both cases, so a failed Start must leave it fit for the next one.
    CaptureRecorder recorder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_FALSE(recorder.Start(c.path.string()));
        EXPECT_EQ(recorder.LastError(), c.pszReason);
        EXPECT_FALSE(recorder.IsRecording());
        // A failed Start is told by its result alone; the descriptor is for a recording that fails
        // while it runs.
        EXPECT_FALSE(Readable(recorder.FailedFd()));
        // No recording is running now, and the worker's calls must still return instead of waiting
        // for a writer.
        PlayOpenConnection(recorder, 1, kStartUs);
    }
}

// A second Start ends the first recording, complete, and the connections still open then are
// picked up in the new file from their next call on.
TEST_F(CaptureFile, StartWhileRecordingSwitchesFiles)
{
    const std::filesystem::path first = m_dir.Path() / "first.pcap";
    const std::filesystem::path second = m_dir.Path() / "second.pcap";
    CaptureRecorder recorder;
    ASSERT_TRUE(recorder.Start(first.string()));
    PlayOpenConnection(recorder, 1, kStartUs);
    ASSERT_TRUE(recorder.Start(second.string()));
    EXPECT_EQ(recorder.Path(), second.string());
    const Bytes tail{1, 2, 3};
    // The second file has had no Opened call for this connection, so the recorder must make up its
    // beginning there.
    recorder.Received(Connection(1, 41001), tail.data(), tail.size(), kStartUs + 1000);
    recorder.Closed(Connection(1, 41001), CaptureClose::PeerReset, kStartUs + 2000);
    ASSERT_TRUE(recorder.Stop());

    EXPECT_EQ(FrameCount(first), 7);
    EXPECT_TRUE(AnalysisFaults(first).empty());
    // Three frames for the made-up opening, two for the tail and its acknowledgement, one for the
    // reset.
    EXPECT_EQ(FrameCount(second), 3 + 2 + 1);
    EXPECT_TRUE(AnalysisFaults(second).empty()) << testing::PrintToString(AnalysisFaults(second));
    // The package and the response went to the first file and must not turn up again here.
    EXPECT_EQ((PayloadsByPorts(second)[{41001, kServerPort}]), tail);
}

// The disk runs full under a recording: it stops with the reason, and the worker's calls go
// on returning at once even with a queue that a single call fills.
TEST_F(CaptureFile, FailedWriteStopsTheRecordingAndTheWorkerGoesOn)
{
    const std::filesystem::path file = m_dir.Path() / "full.pcap";
    // /dev/full can be opened, but every write to it fails with ENOSPC, so Start succeeds and the
    // failure comes later, in the writer.
    std::filesystem::create_symlink("/dev/full", file);
    // One 48-byte chunk fits into the 64 bytes and a second does not, as 96 is more than 64, so
    // the worker soon depends on the writer making room.
    CaptureRecorder recorder(4, 64);
    ASSERT_TRUE(recorder.Start(file.string())) << recorder.LastError();

    std::atomic<bool> bStop{false};
    std::atomic<long> nCalls{0};
    std::thread worker([&] {
        const Bytes chunk(48, 0x55);
        // nCalls goes up only after Received has returned, so a call that hangs shows as a count
        // that stands still.
        for (std::uint64_t n = 0; !bStop.load(); ++n, ++nCalls) {
            recorder.Received(Connection(1, 41001), chunk.data(), chunk.size(),
                              kStartUs + static_cast<std::int64_t>(n));
        }
    });
    EXPECT_TRUE(WaitFor([&] { return !recorder.IsRecording(); }, 10s));
    // The descriptor lets a poll loop learn of the failure without asking the recorder again and
    // again.
    EXPECT_TRUE(WaitFor([&] { return Readable(recorder.FailedFd()); }, 1s));
    EXPECT_EQ(recorder.LastError(), "No space left on device");
    const long nAtFailure = nCalls.load();
    // With the writer gone nobody empties the queue, so calls that still waited for room would
    // never reach this count.
    EXPECT_TRUE(WaitFor([&] { return nCalls.load() > nAtFailure + 100000; }, 10s));
    bStop.store(true);
    worker.join();
    // Stop after the failure still reports it, and the reason is kept until the next Start.
    EXPECT_FALSE(recorder.Stop());
    EXPECT_EQ(recorder.LastError(), "No space left on device");

    // The next recording starts clean.
    const std::filesystem::path next = m_dir.Path() / "next.pcap";
    ASSERT_TRUE(recorder.Start(next.string()));
    EXPECT_EQ(recorder.LastError(), "");
    EXPECT_FALSE(Readable(recorder.FailedFd()));
    PlayOpenConnection(recorder, 2, kStartUs);
    EXPECT_TRUE(recorder.Stop());
    // Exactly one connection's frames: chunks left in the queue from the failed recording must not
    // reach this file.
    EXPECT_EQ(FrameCount(next), 7);
}

// Start and Stop from another thread while the worker is in its calls: each file on its own
// reads clean, whatever moment it began in.
TEST_F(CaptureFile, StartAndStopWhileTheWorkerCalls)
{
    constexpr long kPerPart = 400;
    CaptureRecorder recorder(64, 4096);
    std::atomic<bool> bStop{false};
    std::atomic<long> nConnections{0};
    std::atomic<long> nAllowed{0};  // keeps the files small without stopping the race
    std::thread worker([&] {
        std::int64_t nTimeUs = kStartUs;
        for (std::uint64_t nId = 1; !bStop.load(); ++nId, ++nConnections) {
            // Both counts begin at 0, so the worker makes no call before the first Start. Checking
            // bStop here too lets it leave at the end, when nobody raises the allowance any more.
            while (nConnections.load() >= nAllowed.load() && !bStop.load())
                std::this_thread::yield();
            // Six parts of 400 keep the ids near 2400 at most, so the ports are distinct and stay
            // far below 65535.
            const CaptureConnection conn = Connection(nId, static_cast<std::uint16_t>(10000 + nId));
            const Bytes package = Package(static_cast<std::uint16_t>(nId), nId % 40);
            recorder.Opened(conn, nTimeUs += 10);
            // The package comes in two pieces, so a file may begin between them, in the middle of
            // a package header.
            recorder.Received(conn, package.data(), 5, nTimeUs += 10);
            recorder.Received(conn, package.data() + 5, package.size() - 5, nTimeUs += 10);
            recorder.Sent(conn, package.data(), 10, nTimeUs += 10);
            // Goes through the close kinds with the values 0, 1 and 2 in turn.
            recorder.Closed(conn, static_cast<CaptureClose>(nId % 3), nTimeUs += 10);
        }
    });
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 6; ++i) {
        files.push_back(m_dir.Path() / ("part" + std::to_string(i) + ".pcap"));
        ASSERT_TRUE(recorder.Start(files.back().string()));
        const long nSeen = nConnections.load();
        nAllowed.store(nSeen + kPerPart);
        // Goes on after about half of the allowance, so that the next Start or Stop is likely to
        // meet a worker in the middle of its calls.
        EXPECT_TRUE(WaitFor([&] { return nConnections.load() > nSeen + kPerPart / 2; }, 10s));
        // Stopping only in the odd rounds tests both ways to begin a file: rounds 1, 3 and 5
        // switch from a running recording, while 2 and 4 start from a stopped one.
        if (i % 2 == 1) {
            EXPECT_TRUE(recorder.Stop());
        }
    }
    recorder.Stop();
    bStop.store(true);
    worker.join();
    for (const std::filesystem::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        EXPECT_GT(FrameCount(file), 0);
        const std::vector<std::string> faults = AnalysisFaults(file);
        EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
    }
}

// ---- The file itself: whole records at every moment.

namespace {

// The bytes of the file up to the end of its last whole record; the file's size when it ends
// on one.
std::uintmax_t WholeRecordBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A pcap file begins with a 24-byte header; with less than that not even the header is whole.
    if (bytes.size() < 24)
        return 0;
    std::size_t nAt = 24;
    while (nAt + 16 <= bytes.size()) {
        std::uint32_t nCaptured = 0;
        // The packet's stored length is at offset 8 of the 16-byte record header. It is copied out
        // because it may lie at any alignment. With packets of 1000 and 1037 bytes the first
        // record ends at 24 + 16 + 1000 = 1040 and the second at 2093, so a file of 1500 bytes
        // gives 1040.
        std::memcpy(&nCaptured, bytes.data() + nAt + 8, sizeof nCaptured);
        if (nAt + 16 + nCaptured > bytes.size())
            break;
        nAt += 16 + nCaptured;
    }
    return nAt;
}

// Packets of 1000 to 1499 bytes, so that no buffer size falls on a record's end by chance.
void WriteRecords(PcapFile& file, int nRecords)
{
    // Ends at the first write error, so a caller that fills the disk gets fewer than `nRecords`.
    for (int i = 0; i < nRecords && file.WriteError() == 0; ++i) {
        const Bytes packet(1000 + static_cast<std::size_t>(i * 37 % 500), 0x45);
        file.Write(packet.data(), packet.size(), 1000000 + i);
    }
}

}  // namespace

// What a kill at any moment leaves: the file as it stands between writes.
TEST(PcapFileRecords, TheFileEndsOnARecordAtEveryMoment)
{
    TempDir dir;
    const std::filesystem::path path = dir.Path() / "killed.pcap";
    PcapFile file;
    ASSERT_EQ(file.Open(path.string()), 0);
    for (int nRound = 0; nRound < 10; ++nRound) {
        WriteRecords(file, 97);
        // There is no Flush before this check: records may still wait in memory, but what has
        // reached the file must end on a record.
        EXPECT_EQ(WholeRecordBytes(path), std::filesystem::file_size(path)) << "round " << nRound;
    }
    EXPECT_EQ(file.Close(), 0);
    EXPECT_EQ(WholeRecordBytes(path), std::filesystem::file_size(path));
}

TEST(PcapFileRecords, AFullFileSystemLeavesWholeRecords)
{
    TempDir dir;
    // Declared after `dir`, so it is destroyed first, while the folder it lies in still exists.
    SmallFileSystem small(dir.Path() / "small");
    if (!small.Mounted())
        GTEST_SKIP() << "mounting a small tmpfs needs root: " << std::strerror(small.Error());
    const std::filesystem::path path = dir.Path() / "small" / "full.pcap";
    PcapFile file;
    ASSERT_EQ(file.Open(path.string()), 0);
    // About 1.25 MB of packets, meant to be more than the file system holds.
    WriteRecords(file, 1000);
    EXPECT_EQ(file.Flush(), ENOSPC);
    file.Close();
    // More than the file header, so some records did fit and the next check is not met by an empty
    // capture.
    EXPECT_GT(std::filesystem::file_size(path), 24u);
    // The write that ran out of space may have stored part of a record; that part must not be left
    // in the file.
    EXPECT_EQ(WholeRecordBytes(path), std::filesystem::file_size(path));
}

TEST(PcapFileRecords, AFifoNobodyReadsIsRefusedAtOnce)
{
    TempDir dir;
    const std::string fifo = (dir.Path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A plain open of a FIFO for writing waits until a reader comes. Start has to fail instead, or
    // its caller would hang.
    CaptureRecorder recorder;
    EXPECT_FALSE(recorder.Start(fifo));
    EXPECT_EQ(recorder.LastError(), "nobody reads " + fifo);
}

// A reader that holds the FIFO open and never reads: the stop still ends, after about 2 s
// for what was queued, and says how much was not written.
TEST(PcapFileRecords, AStalledReaderCutsTheRecordingAtTheStop)
{
    TempDir dir;
    const std::string fifo = (dir.Path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // With O_NONBLOCK this open returns although nobody writes yet. The reader then exists, so
    // Start is not refused as in the test above.
    const int fdReader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fdReader, 0);
    CaptureRecorder recorder(64, 256 * 1024);
    ASSERT_TRUE(recorder.Start(fifo)) << recorder.LastError();
    std::atomic<bool> bCalled{false};
    std::thread worker([&] {
        // Far more than the FIFO and the queue hold: the worker is held back until the cut.
        const CaptureConnection conn = Connection(1, 41001);
        // 200 chunks of 8000 bytes are 1.6 MB, against a queue of 256 KiB and whatever the FIFO
        // takes.
        const Bytes chunk(8000, 0x11);
        recorder.Opened(conn, 1);
        for (int i = 0; i < 200; ++i)
            recorder.Received(conn, chunk.data(), chunk.size(), 2 + i);
        bCalled = true;
    });
    const auto stopped = std::chrono::steady_clock::now();
    // Called while the worker may be waiting for room. The join below ends only if the recorder
    // lets those calls go, so it comes before Stop to show that StopSoon is enough for that.
    recorder.StopSoon();
    worker.join();
    EXPECT_TRUE(bCalled);
    EXPECT_FALSE(recorder.Stop());
    const double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_LT(dSeconds, 4.0);
    // The lower bound shows that the reader was given its time before the rest was dropped; the
    // upper one leaves room for a slow machine.
    EXPECT_GE(dSeconds, 1.5);
    EXPECT_NE(recorder.LastError().find("the file was not read for 2 s after the stop; "),
              std::string::npos)
        << recorder.LastError();
    // The number of bytes depends on how much the FIFO took, so only the text around it is
    // compared.
    EXPECT_NE(recorder.LastError().find(" bytes were not written"), std::string::npos);
    ::close(fdReader);
}
