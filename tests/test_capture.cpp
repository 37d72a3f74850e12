#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "CaptureFileCheck.h"
#include "CaptureRecorder.h"
#include "LoopbackClient.h"

using namespace std::chrono_literals;
using namespace capture_check;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr std::uint16_t kServerPort = 5020;
constexpr std::int64_t kStartUs = 1'700'000'000'000'000;

struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        std::string pattern = std::filesystem::temp_directory_path() / "tolvane-capture-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr)
            path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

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

CaptureConnection Connection(std::uint64_t nId, std::uint16_t nClientPort)
{
    return CaptureConnection{nId, kLoopback, nClientPort, kLoopback, kServerPort};
}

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

struct ConnectionCase {
    const char* pszName;
    bool bOpenedSeen;  // false: the recording began while the connection was open
    std::vector<Step> steps;
    std::optional<CaptureClose> close;
    const char* pszCloseSeen;  // who ends it and how, as the file shows it
};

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

Bytes Garbage(std::size_t nSize)
{
    Bytes bytes(nSize);
    for (std::size_t i = 0; i < nSize; ++i)
        bytes[i] = static_cast<unsigned char>((i * 7919) >> 3);
    return bytes;
}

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
void Play(CaptureSink& sink, const std::vector<ConnectionCase>& cases, std::uint16_t nFirstPort)
{
    std::int64_t nTimeUs = kStartUs;
    std::size_t nStep = 0;
    for (bool bAny = true; bAny; ++nStep) {
        bAny = false;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const ConnectionCase& c = cases[i];
            const CaptureConnection conn = Connection(i + 1, static_cast<std::uint16_t>(nFirstPort + i));
            nTimeUs += 250;
            if (nStep == 0 && c.bOpenedSeen)
                sink.Opened(conn, nTimeUs);
            if (nStep < c.steps.size()) {
                const Step& s = c.steps[nStep];
                if (s.bReceived)
                    sink.Received(conn, s.bytes.data(), s.bytes.size(), nTimeUs);
                else
                    sink.Sent(conn, s.bytes.data(), s.bytes.size(), nTimeUs);
                bAny = true;
            } else if (nStep == c.steps.size() && c.close) {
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
    for (const std::string& line : Lines(r.out)) {
        const std::vector<std::string> cells = SplitTabs(line);
        if (cells.size() != 3)
            continue;
        const bool bFromServer = std::stoi(cells[0]) == kServerPort;
        const auto nClientPort = static_cast<std::uint16_t>(std::stoi(cells[bFromServer ? 1 : 0]));
        const std::string what = std::string(bFromServer ? "server " : "client ") +
                                 (cells[2] == "1" || cells[2] == "True" ? "RST" : "FIN");
        closes.try_emplace(nClientPort, what);
    }
    return closes;
}

struct QueueSize {
    const char* pszName;
    std::size_t nCalls;
    std::size_t nBytes;
};

void PrintTo(const QueueSize& q, std::ostream* os)
{
    *os << q.pszName;
}

class CaptureRecording : public testing::TestWithParam<QueueSize> {
protected:
    void SetUp() override
    {
        if (!HasTshark())
            GTEST_SKIP() << kTshark << " is missing: the capture files cannot be read back";
    }
    TempDir m_dir;
};

// A queue far smaller than one chunk makes the worker wait for the writer and splits chunks.
INSTANTIATE_TEST_SUITE_P(Queues, CaptureRecording,
                         testing::Values(QueueSize{"default", CCaptureRecorder::kQueuedCalls,
                                                   CCaptureRecorder::kQueuedBytes},
                                         QueueSize{"tiny", 4, 64}),
                         [](const testing::TestParamInfo<QueueSize>& info) {
                             return info.param.pszName;
                         });

}  // namespace

TEST_P(CaptureRecording, FileHoldsEveryByteAsCleanTcp)
{
    const std::filesystem::path file = m_dir.path / "all.pcap";
    const std::vector<ConnectionCase> cases = ConnectionCases();
    constexpr std::uint16_t kFirstPort = 40001;
    {
        CCaptureRecorder recorder(GetParam().nCalls, GetParam().nBytes);
        ASSERT_TRUE(recorder.Start(file.string())) << recorder.LastError();
        EXPECT_TRUE(recorder.IsRecording());
        EXPECT_EQ(recorder.Path(), file.string());
        Play(recorder, cases, kFirstPort);
        EXPECT_TRUE(recorder.Stop()) << recorder.LastError();
        EXPECT_FALSE(recorder.IsRecording());
    }

    const std::vector<std::string> faults = AnalysisFaults(file);
    EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
    const auto payloads = PayloadsByPorts(file);
    const auto closes = FirstCloseBy(file);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].pszName);
        const auto nPort = static_cast<std::uint16_t>(kFirstPort + i);
        Bytes received, sent;
        for (const Step& s : cases[i].steps)
            (s.bReceived ? received : sent).insert((s.bReceived ? received : sent).end(),
                                                    s.bytes.begin(), s.bytes.end());
        const auto in = payloads.find({nPort, kServerPort});
        const auto out = payloads.find({kServerPort, nPort});
        EXPECT_EQ(in != payloads.end() ? in->second : Bytes(), received);
        EXPECT_EQ(out != payloads.end() ? out->second : Bytes(), sent);
        const auto close = closes.find(nPort);
        EXPECT_EQ(close != closes.end() ? close->second : "", cases[i].pszCloseSeen);
    }
}
