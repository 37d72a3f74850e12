#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/ConsoleProcess.h"
#include "tests/ExpectRows.h"
#include "tests/PcapFiles.h"

using namespace std::chrono_literals;

namespace {

using namespace pcap_files;

CommandRun Replay(const fs::path& capture, std::vector<std::string> args)
{
    args.insert(args.begin(), {TOLVANE_SEND_PATH, "--replay", capture.string()});
    return RunCommand(args);
}

// `tolvane --console` on a free port.
struct Console {
    std::unique_ptr<ConsoleProcess> process;
    std::uint16_t port = 0;

    // A console that says which port it listens on is started on port 0. Otherwise a free
    // port is chosen; another program may take it between the choice and the bind, and then
    // a new one is tried.
    bool Start()
    {
        if (StartOn(0) && ListeningPort(port))
            return true;
        for (int nAttempt = 0; nAttempt < 5; ++nAttempt) {
            if (StartOn(FreePort()))
                return true;
        }
        return false;
    }

    bool StartOn(std::uint16_t nPort)
    {
        port = nPort;
        process = std::make_unique<ConsoleProcess>(
            std::vector<std::string>{"--console", "--port", std::to_string(port)});
        return process->WaitErrContains("Status: Server Started up.", 10s) && !process->Exited();
    }

    bool ListeningPort(std::uint16_t& nPort) const
    {
        const std::string err = process->Err();
        const std::string prefix = "Listening on 0.0.0.0:";
        const std::size_t nAt = err.find(prefix);
        if (nAt == std::string::npos)
            return false;
        nPort = static_cast<std::uint16_t>(std::atoi(err.c_str() + nAt + prefix.size()));
        return nPort != 0;
    }

    static std::uint16_t FreePort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        socklen_t nLen = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen);
        ::close(fd);
        return ntohs(addr.sin_port);
    }

    // Its rows without the index column, which restarts with every connection.
    std::vector<std::string> Rows(std::size_t nExpected)
    {
        process->ReadOutUntil(
            [nExpected](const std::string& out) {
                return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >=
                       nExpected;
            },
            10s);
        std::vector<std::string> rows;
        for (const std::string& line : process->OutLines())
            rows.push_back(line.substr(line.find('\t') + 1));
        return rows;
    }
};

std::vector<std::string> RowTexts(const std::vector<Package>& packages)
{
    std::vector<std::string> rows;
    for (const Package& p : packages)
        rows.push_back(RowText(p));
    return rows;
}


}  // namespace

TEST(Replay, EveryLinkTypeGivesTheCapturedPackages)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    for (const LinkCase& link : kLinkCases) {
        SCOPED_TRACE(link.pszName);
        const fs::path capture = WriteCapture(dir, "link", MixedSegments(), link);
        Console console;
        ASSERT_TRUE(console.Start()) << console.process->Err();
        const CommandRun run =
            Replay(capture, {"--no-delay", "--port", std::to_string(console.port)});
        EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
        const std::string client = std::string(link.pszName).starts_with("IPv6")
                                       ? "[fd00::1]:40000 -> [fd00::2]:502"
                                       : "10.0.0.1:40000 -> 10.0.0.2:502";
        EXPECT_TRUE(Contains(run.strOutput, "replayed " + client + ": " +
                                                std::to_string(Concat(kPackages).size()) +
                                                " bytes in 5 segments, 5 packages\n"))
            << run.strOutput;
        EXPECT_TRUE(Contains(run.strOutput, "packages sent: 5,")) << run.strOutput;
        ExpectRows(console.Rows(kPackages.size()), RowTexts(kPackages));
    }
}

TEST(Replay, RetransmittedAndReorderedSegmentsGiveEachByteOnce)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const fs::path capture = WriteCapture(dir, "whole", MixedSegments(), Ethernet());
    const fs::path twice = dir / "twice.cap";
    ASSERT_EQ(Merge(twice, {capture, capture}).nExitCode, 0);
    const fs::path head = dir / "head.cap", tail = dir / "tail.cap", swapped = dir / "swapped.cap";
    ASSERT_EQ(Editcap({"-r", capture.string(), head.string(), "1-2"}).nExitCode, 0);
    ASSERT_EQ(Editcap({"-r", capture.string(), tail.string(), "3-5"}).nExitCode, 0);
    ASSERT_EQ(Merge(swapped, {tail, head}, true).nExitCode, 0);
    for (const fs::path& path : {twice, swapped}) {
        SCOPED_TRACE(path.filename().string());
        Console console;
        ASSERT_TRUE(console.Start()) << console.process->Err();
        const CommandRun run = Replay(path, {"--no-delay", "--port", std::to_string(console.port)});
        EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
        EXPECT_TRUE(Contains(run.strOutput, "packages sent: 5,")) << run.strOutput;
        ExpectRows(console.Rows(kPackages.size()), RowTexts(kPackages));
    }
}

TEST(Replay, ConnectionsOverlapAsCaptured)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const std::vector<Package> first = {kPump, kTank, kValve};
    const std::vector<Package> second = {kGauge, kBig};
    // The second connection starts between the first one's segments and ends after it.
    const fs::path a = WriteCapture(dir, "a", Segments(Concat(first), {27, 52}, 0.0), Ethernet(),
                                    40001);
    const fs::path b = WriteCapture(dir, "b", Segments(Concat(second), {26}, 0.15), Ethernet(),
                                    40002);
    const fs::path merged = dir / "merged.cap";
    ASSERT_EQ(Merge(merged, {a, b}).nExitCode, 0);
    Console console;
    ASSERT_TRUE(console.Start()) << console.process->Err();
    const CommandRun run = Replay(merged, {"--port", std::to_string(console.port)});
    EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "replayed 10.0.0.1:40001 -> 10.0.0.2:502: 76 bytes in "
                                        "3 segments, 3 packages\nreplayed 10.0.0.1:40002"))
        << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "packages sent: 5,")) << run.strOutput;
    // Times 0, 0.1, 0.2 for the first connection, 0.15 and 0.25 for the second.
    ExpectRows(console.Rows(5), RowTexts({kPump, kTank, kGauge, kValve, kBig}));
    ASSERT_TRUE(console.process->WaitErrContains("Status: Disconnected.", 10s));
    const std::string err = console.process->Err();
    const std::size_t nSecond = err.find("Client connected", err.find("Client connected") + 1);
    EXPECT_LT(nSecond, err.find("Status: Disconnected.")) << err;
}

TEST(Replay, AGapSkipsItsConnectionOnly)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const std::vector<Package> kept = {kGauge, kTank};
    const fs::path a = WriteCapture(dir, "a", Segments(Concat({kPump, kValve, kTank}), {27, 51}),
                                    Ethernet(), 40001);
    const fs::path holed = dir / "holed.cap";
    ASSERT_EQ(Editcap({a.string(), holed.string(), "2"}).nExitCode, 0);
    const fs::path b = WriteCapture(dir, "b", Segments(Concat(kept), {26}, 0.05), Ethernet(),
                                    40002);
    const fs::path merged = dir / "merged.cap";
    ASSERT_EQ(Merge(merged, {holed, b}).nExitCode, 0);
    Console console;
    ASSERT_TRUE(console.Start()) << console.process->Err();
    const CommandRun run = Replay(merged, {"--no-delay", "--port", std::to_string(console.port)});
    EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
    // The 24 bytes of the valve package, after the 27 of the pump package.
    EXPECT_TRUE(Contains(run.strOutput, "gap in 10.0.0.1:40001 -> 10.0.0.2:502: seq "))
        << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, " (24 bytes after byte 27 of the stream) not captured; "
                                        "connection skipped"))
        << run.strOutput;
    EXPECT_FALSE(Contains(run.strOutput, "replayed 10.0.0.1:40001")) << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "replayed 10.0.0.1:40002")) << run.strOutput;
    ExpectRows(console.Rows(kept.size()), RowTexts(kept));
}

TEST(Replay, UnusableFilesExitWith1)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const fs::path text = dir / "notes.txt";
    std::ofstream(text) << "not a capture\n";
    const fs::path capture = WriteCapture(dir, "c", MixedSegments(), Ethernet());
    struct Case {
        const char* pszName;
        fs::path path;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"a text file", text, {}, "tolvane-send: " + text.string() + ": cannot be read as a capture"},
        {"a missing file", dir / "missing.cap", {}, "No such file or directory"},
        {"no connection to the port", capture, {"--server-port", "503"},
         "no connection to port 503 in the capture"},
        {"a refused connection", capture, {"--port", std::to_string(Console::FreePort())},
         "Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const CommandRun run = Replay(c.path, c.args);
        EXPECT_EQ(run.nExitCode, 1) << run.strOutput;
        EXPECT_TRUE(Contains(run.strOutput, c.message)) << run.strOutput;
    }
}

TEST(Replay, BadReplayOptionsExitWith2)
{
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--replay", "x.cap", "--speed", "0"}, "--speed: \"0\""},
        {{"--replay", "x.cap", "--speed", "2", "--no-delay"}, "only one of --speed and --no-delay"},
        {{"--no-delay"}, "--no-delay needs --replay"},
        {{"--server-port", "502"}, "--server-port needs --replay"},
        {{"--replay", "x.cap", "--server-port", "0"}, "--server-port: \"0\""},
    };
    for (const auto& [args, pszMessage] : cases) {
        SCOPED_TRACE(args[args.size() - 1]);
        std::vector<std::string> all = {TOLVANE_SEND_PATH};
        all.insert(all.end(), args.begin(), args.end());
        const CommandRun run = RunCommand(all);
        EXPECT_EQ(run.nExitCode, 2) << run.strOutput;
        EXPECT_TRUE(Contains(run.strOutput, pszMessage)) << run.strOutput;
    }
}

TEST(Replay, HelpNamesTheReplayOptions)
{
    const CommandRun run = RunCommand({TOLVANE_SEND_PATH, "--help"});
    EXPECT_EQ(run.nExitCode, 0);
    for (const char* pszOption : {"--replay FILE", "--server-port N", "--speed X", "--no-delay"})
        EXPECT_TRUE(Contains(run.strOutput, pszOption)) << pszOption;
}

TEST(Replay, KeepsTheCapturedGapsUnlessToldNot)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const std::vector<Segment> segments = {{0, Encode(kPump)}, {1, Encode(kTank)}};
    const fs::path capture = WriteCapture(dir, "gap", segments, Ethernet());
    for (bool bNoDelay : {false, true}) {
        SCOPED_TRACE(bNoDelay ? "--no-delay" : "speed 1");
        Console console;
        ASSERT_TRUE(console.Start()) << console.process->Err();
        std::vector<std::string> args = {"--port", std::to_string(console.port)};
        if (bNoDelay)
            args.push_back("--no-delay");
        const auto start = std::chrono::steady_clock::now();
        const CommandRun run = Replay(capture, args);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
        if (bNoDelay)
            EXPECT_LT(elapsed, 500ms);
        else
            EXPECT_GE(elapsed, 900ms);
        ExpectRows(console.Rows(2), RowTexts({kPump, kTank}));
    }
}

TEST(Replay, AStreamThatDoesNotFrameSaysSo)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    Bytes stream = Concat({kPump, kTank});
    stream.resize(stream.size() - 1);
    const fs::path capture = WriteCapture(dir, "cut", Segments(stream, {20}), Ethernet());
    Console console;
    ASSERT_TRUE(console.Start()) << console.process->Err();
    const CommandRun run = Replay(capture, {"--no-delay", "--port", std::to_string(console.port)});
    EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "replayed 10.0.0.1:40000 -> 10.0.0.2:502: 51 bytes in 2 "
                                        "segments, 1 whole package, then 24 bytes that end no "
                                        "package\n"))
        << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "packages sent: 1,")) << run.strOutput;
}

TEST(Replay, ASynGivesTheStreamItsStart)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const std::vector<Segment> segments = MixedSegments();
    const fs::path whole = WriteCapture(dir, "whole", segments, Edited(AddSyn));
    const fs::path lost = WriteCapture(dir, "lost", segments, Edited(AddSynDropFirst));
    Console console;
    ASSERT_TRUE(console.Start()) << console.process->Err();
    const std::vector<std::string> args = {"--no-delay", "--port", std::to_string(console.port)};
    CommandRun run = Replay(whole, args);
    EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
    ExpectRows(console.Rows(kPackages.size()), RowTexts(kPackages));

    // Without its SYN the stream would seem to begin at the second segment.
    run = Replay(lost, args);
    EXPECT_EQ(run.nExitCode, 1) << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, " (10 bytes after byte 0 of the stream) not captured; "
                                        "connection skipped"))
        << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "no connection to port 502 left to replay"))
        << run.strOutput;
}

TEST(Replay, ANewSynOnTheSamePortsIsANewConnection)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const fs::path first =
        WriteCapture(dir, "first", Segments(Concat({kPump, kValve}), {27}), Edited(AddSynAndFin));
    const fs::path second =
        WriteCapture(dir, "second", Segments(Encode(kTank), {}, 0.5), Edited(AddSynAndFin));
    const fs::path merged = dir / "merged.cap";
    ASSERT_EQ(Merge(merged, {first, second}).nExitCode, 0);
    Console console;
    ASSERT_TRUE(console.Start()) << console.process->Err();
    const CommandRun run = Replay(merged, {"--speed", "2", "--port", std::to_string(console.port)});
    EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "10.0.0.1:40000 -> 10.0.0.2:502: 51 bytes in 2 segments, "
                                        "2 packages\nreplayed 10.0.0.1:40000 -> 10.0.0.2:502: "
                                        "25 bytes in 1 segment, 1 package\n"))
        << run.strOutput;
    ExpectRows(console.Rows(3), RowTexts({kPump, kValve, kTank}));
}

TEST(Replay, FragmentsAreSkippedWithANote)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const struct {
        LinkCase link;
        const char* pszNote;
    } cases[] = {
        {Edited(MakeSecondIPv4Fragment), "tolvane-send: IPv4 fragment from 10.0.0.1 skipped\n"},
        {Edited(MakeSecondIPv6Fragment, true),
         "tolvane-send: IPv6 fragment from [fd00::1] skipped\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszNote);
        const fs::path capture = WriteCapture(dir, "fragment", MixedSegments(), c.link);
        const CommandRun run = Replay(capture, {"--no-delay"});
        EXPECT_EQ(run.nExitCode, 1) << run.strOutput;
        EXPECT_TRUE(Contains(run.strOutput, c.pszNote)) << run.strOutput;
        EXPECT_TRUE(Contains(run.strOutput, "(17 bytes after byte 10 of the stream)"))
            << run.strOutput;
    }
}

TEST(Replay, TargetsTheCapturedServerPortUnlessTold)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    Console console;
    ASSERT_TRUE(console.Start()) << console.process->Err();
    const struct {
        const char* pszName;
        LinkCase link;
        LinkCase backLink;
        std::size_t nAnswer;
    } cases[] = {
        {"the port that receives most", Ethernet(), Ethernet(), 20},
        {"the port that the SYN went to", Edited(AddSyn), Edited(nullptr), 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const fs::path towards = WriteCapture(dir, "towards", MixedSegments(), c.link, 40000,
                                              console.port);
        const fs::path back = WriteCapture(dir, "back", Segments(Bytes(c.nAnswer, 0x55), {}, 0.05),
                                           c.backLink, console.port, 40000);
        const fs::path merged = dir / "merged.cap";
        ASSERT_EQ(Merge(merged, {towards, back}).nExitCode, 0);
        const std::size_t nRowsBefore = console.process->OutLines().size();
        const CommandRun run = Replay(merged, {"--no-delay"});
        EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
        const std::vector<std::string> rows = console.Rows(nRowsBefore + kPackages.size());
        ExpectRows(std::vector<std::string>(rows.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(nRowsBefore, rows.size())),
                                            rows.end()),
                   RowTexts(kPackages));
    }
}

TEST(Replay, CutAndMisleadingFramesAreLeftOut)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const LinkCase cases[] = {
        {"VLAN, IPv4 with options", {}, 1, {}, false, MangleVlan},
        {"IPv6 with extension headers", {}, 229, {}, true, MangleIPv6},
    };
    for (const LinkCase& link : cases) {
        SCOPED_TRACE(link.pszName);
        const fs::path capture = WriteCapture(dir, "mangled", MixedSegments(), link);
        const CommandRun run = Replay(capture, {"--no-delay", "--port", "9"});
        EXPECT_EQ(run.nExitCode, 1) << run.strOutput;
        EXPECT_TRUE(Contains(run.strOutput, "cut short by the capture")) << run.strOutput;
        EXPECT_TRUE(Contains(run.strOutput, "no TCP payload in the capture")) << run.strOutput;
    }
}

TEST(Replay, AServerThatClosesEarlyStopsThatConnection)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const fs::path capture =
        WriteCapture(dir, "early", {{0, Encode(kPump)}, {0.3, Encode(kTank)}}, Ethernet());
    // Takes the first segment and closes.
    const int fdListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof addr;
    ASSERT_EQ(::bind(fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fdListen, 1), 0);
    ::getsockname(fdListen, reinterpret_cast<sockaddr*>(&addr), &nLen);
    std::thread server([fdListen] {
        const int fd = ::accept(fdListen, nullptr, nullptr);
        unsigned char buf[27];
        std::size_t nGot = 0;
        for (ssize_t n = 1; n > 0 && nGot < sizeof buf; nGot += static_cast<std::size_t>(n))
            n = ::recv(fd, buf + nGot, sizeof buf - nGot, 0);
        ::close(fd);
    });
    const CommandRun run = Replay(capture, {"--port", std::to_string(ntohs(addr.sin_port))});
    server.join();
    ::close(fdListen);
    EXPECT_EQ(run.nExitCode, 1) << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "stopped 10.0.0.1:40000 -> 10.0.0.2:502 after 27 of 52 "
                                        "bytes, 1 whole package\n"))
        << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "packages sent: 1,")) << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "(replaying 10.0.0.1:40000 -> 10.0.0.2:502): "))
        << run.strOutput;
}
