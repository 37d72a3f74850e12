// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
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
#include "tests/support/DrainServer.h"
#include "tests/support/Loopback6.h"

using namespace std::chrono_literals;

namespace {

using namespace pcap_files;

// Puts the program, --replay and the capture path in front of the caller's options, so a test
// lists only what it varies. `args` is a copy, which lets ASynGivesTheStreamItsStart pass one
// vector to two runs. Without a --port among them, the target port is taken from the capture.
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
        // StartOn(0) leaves `port` at 0 and ListeningPort then overwrites it with the number from
        // the log. A console that starts but names no port fails the second half, and the loop
        // below replaces it with one on a chosen port.
        if (StartOn(0) && ListeningPort(port))
            return true;
        for (int nAttempt = 0; nAttempt < 5; ++nAttempt) {
            if (StartOn(FreePort()))
                return true;
        }
        return false;
    }

    // Starts a console in place of the one held so far, so after a failed attempt `process` and
    // its output belong to the latest try. `port` is set before the command line is built from it.
    bool StartOn(std::uint16_t nPort)
    {
        port = nPort;
        process = std::make_unique<ConsoleProcess>(
            std::vector<std::string>{"--console", "--port", std::to_string(port)});
        // Waits up to 10 s for the start-up line. The Exited check then turns down a console that
        // printed the line but has already ended, which would otherwise count as started.
        return process->WaitErrContains("Status: Server Started up.", 10s) && !process->Exited();
    }

    // Finds the port in the console's error output, so it is called after StartOn has waited for
    // the start-up line. With no prefix in the text nPort keeps its value; with a prefix followed
    // by 0 or by no digits, nPort becomes 0 and the result is false.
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

    // Binds a socket to port 0, reads back the number the kernel picked and closes the socket, so
    // the port is free only as of that moment. UnusableFilesExitWith1 uses the same property the
    // other way round: nobody listens on the port, so a connect to it is refused.
    static std::uint16_t FreePort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        socklen_t nLen = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen);
        ::close(fd);
        // The kernel reports the port in network byte order; callers print it as a decimal number
        // and need host order.
        return ntohs(addr.sin_port);
    }

    // Its rows without the index column, which restarts with every connection.
    std::vector<std::string> Rows(std::size_t nExpected)
    {
        // Rows arrive some time after the sender has exited, so this waits for nExpected newlines,
        // but for 10 s at the longest. On a timeout the rows that did arrive are returned, and the
        // caller's comparison shows which are missing.
        process->ReadOutUntil(
            [nExpected](const std::string& out) {
                return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >=
                       nExpected;
            },
            10s);
        // Holds all rows since the console started, not just the last nExpected: a test that
        // replays twice into one console has to cut off the earlier rows itself. A line without a
        // tab is kept whole, since npos + 1 wraps to 0.
        std::vector<std::string> rows;
        for (const std::string& line : process->OutLines())
            rows.push_back(line.substr(line.find('\t') + 1));
        return rows;
    }
};

// A raw-IP capture written by the test itself, for fixtures too large for text2pcap: each
// connection from 10.0.0.1 to 10.0.0.2:502 as a SYN, its data segments and a FIN.
class RawCapture {
public:
    explicit RawCapture(const fs::path& path) : m_out(path, std::ios::binary)
    {
        // The pcap file header, written as host-order words; the first word lets a reader tell the
        // byte order. On a little-endian host the second word lays down major version 2, then
        // minor version 4. The last two are the longest frame kept, 65535 bytes, and link type
        // 101, raw IP, which is why Frame starts directly with an IP header.
        const std::uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 101};
        m_out.write(reinterpret_cast<const char*>(header), sizeof header);
    }

    // Writes one whole connection through Frame. dGap seconds pass before each segment, the first
    // included; with the default of 0 the SYN, the data and the FIN share the time dStart and only
    // their order in the file separates them.
    void Connection(double dStart, std::uint16_t port, const std::vector<Bytes>& segments,
                    double dGap = 0)
    {
        const std::uint32_t isn = 1000;
        Frame(dStart, port, isn, 0x02, {});
        // A SYN takes up one sequence number, so the data starts at 1001. Starting it at 1000
        // would put the first byte where the SYN already stands.
        std::uint32_t seq = isn + 1;
        double dAt = dStart;
        for (const Bytes& payload : segments) {
            dAt += dGap;
            Frame(dAt, port, seq, 0x18, payload);
            // Advancing by the payload length keeps the segments adjacent: after 27 bytes at 1001
            // the next one starts at 1028. A wrong step would look like a gap or an overlap to the
            // replay.
            seq += static_cast<std::uint32_t>(payload.size());
        }
        // Ends the connection at the time of its last segment.
        // OnlyConnectionsOpenAtOnceHoldDescriptors depends on this: each connection is over before
        // the next one begins 4 ms later.
        Frame(dAt, port, seq, 0x11, {});
    }

    // One data segment as it stands, without handshake.
    void Frame(double dSeconds, std::uint16_t port, std::uint32_t seq, unsigned char flags,
               const Bytes& payload)
    {
        // A 20-byte IPv4 header followed by a 20-byte TCP header without options. The destination
        // port bytes 0x01, 0xF6 are 502. Length, source port and sequence number are zero here and
        // filled in below by their offsets, so adding a header byte would shift them all. Both
        // checksums stay 0.
        Bytes f = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                   0, 0, 0x01, 0xF6, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, flags, 0xFF, 0xFF, 0, 0, 0, 0};
        // Total IP length, both headers included: a 27-byte payload gives 67. The field has 16
        // bits, so a payload has to stay within 65495 bytes.
        Put16Be(f, 2, 40 + payload.size());
        Put16Be(f, 20, port);
        // Highest byte first: sequence number 1001, 0x3E9, becomes 0, 0, 3, 0xE9 at offsets 24 to
        // 27.
        for (int i = 0; i < 4; ++i)
            f[24 + i] = static_cast<unsigned char>(seq >> (24 - 8 * i));
        f.insert(f.end(), payload.begin(), payload.end());
        // Rounds to whole microseconds, because products such as 0.004 * i are not exact in a
        // double and cutting off the fraction could lose a microsecond. The record splits the
        // result: 1.196 s becomes 1 and 196000. The two equal lengths after it say that the frame
        // was captured in full.
        const auto nUs = static_cast<std::uint64_t>(std::llround(dSeconds * 1e6));
        const std::uint32_t record[4] = {static_cast<std::uint32_t>(nUs / 1000000),
                                         static_cast<std::uint32_t>(nUs % 1000000),
                                         static_cast<std::uint32_t>(f.size()),
                                         static_cast<std::uint32_t>(f.size())};
        m_out.write(reinterpret_cast<const char*>(record), sizeof record);
        m_out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }

private:
    static void Put16Be(Bytes& b, std::size_t nAt, std::size_t value)
    {
        b[nAt] = static_cast<unsigned char>(value >> 8);
        b[nAt + 1] = static_cast<unsigned char>(value);
    }

    // Buffered until the object goes away, so the tests keep a RawCapture in a block of its own
    // and start the sender after that block. Inside it the file could still lack its last frames.
    std::ofstream m_out;
};

// What RunSend returns: the exit status and output in the same form as RunCommand gives, and the
// peak memory in KiB, the unit of ru_maxrss on Linux.
struct UsageRun {
    CommandRun run;
    long nMaxRssKiB = 0;
};

// Runs tolvane-send with `args` and at most `nFiles` descriptors, and reports its peak
// resident memory.
UsageRun RunSend(const TempDir& dir, const std::vector<std::string>& args, rlim_t nFiles = 0)
{
    // `argv` points into these strings, so the vector must not change once the pointers are taken.
    // Both are built before the fork, which leaves the child with little but system calls to make
    // before execv.
    std::vector<std::string> all = {TOLVANE_SEND_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Standard output and standard error go to one file, truncated on each run. A second RunSend
    // with the same directory overwrites it, but by then the first result holds its own copy of
    // the text.
    const std::string outPath = (dir / "send-output.txt").string();
    UsageRun usage;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // The limit is set between fork and exec, so it binds the sender alone and the test
        // process keeps its own descriptors. An nFiles of 0 leaves the inherited limit as it is.
        const rlimit limit{nFiles, nFiles};
        if (nFiles != 0)
            ::setrlimit(RLIMIT_NOFILE, &limit);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int nStatus = 0;
    rusage ru{};
    ::wait4(pid, &nStatus, 0, &ru);
    // A sender killed by a signal is reported as -1 and a failed execv as 127, so neither can pass
    // for one of the statuses the tests expect.
    usage.run.nExitCode = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    // Read only after wait4 has returned, when the child has ended and its output is complete.
    std::ifstream in(outPath);
    usage.run.strOutput.assign(std::istreambuf_iterator<char>(in), {});
    usage.nMaxRssKiB = ru.ru_maxrss;
    return usage;
}

// Takes the number after "seconds: ", whose length is the 9 that is added. Without that text the
// result is -1, which fails a comparison with a positive time instead of looking like a short run.
double ReportedSeconds(const std::string& output)
{
    const std::size_t nAt = output.find("seconds: ");
    return nAt == std::string::npos ? -1 : std::atof(output.c_str() + nAt + 9);
}

// The expected side of a row comparison: one text per package in the order given, in the form
// Console::Rows leaves after dropping the index column.
std::vector<std::string> RowTexts(const std::vector<Package>& packages)
{
    std::vector<std::string> rows;
    for (const Package& p : packages)
        rows.push_back(RowText(p));
    return rows;
}

}  // namespace

// ---- Replaying captures into the real console server.

TEST(Replay, EveryLinkTypeGivesTheCapturedPackages)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    for (const LinkCase& link : kLinkCases) {
        SCOPED_TRACE(link.pszName);
        const fs::path capture = WriteCapture(dir, "link", MixedSegments(), link);
        // A new console for each link type, so the rows counted and compared come from this
        // capture alone.
        Console console;
        ASSERT_TRUE(console.Start()) << console.process->Err();
        const CommandRun run =
            Replay(capture, {"--no-delay", "--port", std::to_string(console.port)});
        EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
        const std::string client = (std::string(link.pszName).starts_with("IPv6")
                                        ? "[fd00::1]:40000 -> 127.0.0.1:"
                                        : "10.0.0.1:40000 -> 127.0.0.1:") +
                                   std::to_string(console.port);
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
    // Merging the capture with itself puts every segment in twice, with equal times and sequence
    // numbers. The replay has to drop the second copies, or more than five packages would go out.
    ASSERT_EQ(Merge(twice, {capture, capture}).nExitCode, 0);
    const fs::path head = dir / "head.cap", tail = dir / "tail.cap", swapped = dir / "swapped.cap";
    // With -r editcap keeps the named frames instead of deleting them, so `head` gets segments 1
    // and 2 and `tail` the other three.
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
    // Sent at the captured pace, without --no-delay, since the expected order of the rows mixes
    // the two connections by time.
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
    EXPECT_TRUE(Contains(run.strOutput, "replayed 10.0.0.1:40001 -> 127.0.0.1:" +
                                            std::to_string(console.port) +
                                            ": 76 bytes in 3 segments, 3 packages\n"
                                            "replayed 10.0.0.1:40002"))
        << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "packages sent: 5,")) << run.strOutput;
    // Times 0, 0.1, 0.2 for the first connection, 0.15 and 0.25 for the second.
    ExpectRows(console.Rows(5), RowTexts({kPump, kTank, kGauge, kValve, kBig}));
    // This wait has to come before the positions are compared: if the text were still absent, find
    // would give npos and any second connect would seem to come before it.
    ASSERT_TRUE(console.process->WaitErrContains("Status: Disconnected.", 10s));
    const std::string err = console.process->Err();
    // Searches on from just after the first connect. A second "Client connected" ahead of the
    // first disconnect shows that both connections were open together; if there is none, npos
    // makes the check fail.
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
    // Without -r editcap deletes the named frame. Frame 2 carries bytes 27 to 50, exactly the
    // valve package, so the hole falls between two whole packages and only the sequence numbers
    // reveal it.
    ASSERT_EQ(Editcap({a.string(), holed.string(), "2"}).nExitCode, 0);
    const fs::path b = WriteCapture(dir, "b", Segments(Concat(kept), {26}, 0.05), Ethernet(),
                                    40002);
    const fs::path merged = dir / "merged.cap";
    ASSERT_EQ(Merge(merged, {holed, b}).nExitCode, 0);
    Console console;
    ASSERT_TRUE(console.Start()) << console.process->Err();
    const CommandRun run = Replay(merged, {"--no-delay", "--port", std::to_string(console.port)});
    // One skipped connection does not fail the run as long as another is replayed; with none left
    // the status is 1, as ASynGivesTheStreamItsStart checks.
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
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // sender opens it.
    std::ofstream(text) << "not a capture\n";
    const fs::path capture = WriteCapture(dir, "c", MixedSegments(), Ethernet());
    // Each case fails at a different stage: reading the file, opening it, finding a connection to
    // the wanted port, and connecting. No server runs in this test.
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
    // No test creates x.cap. Status 2, where a missing file gives 1, shows that the options are
    // judged before the capture is opened, so neither packet tools nor a server are needed.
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
    // One second between two whole packages, long enough to tell a kept gap from the time it takes
    // to start the sender.
    const std::vector<Segment> segments = {{0, Encode(kPump)}, {1, Encode(kTank)}};
    const fs::path capture = WriteCapture(dir, "gap", segments, Ethernet());
    for (bool bNoDelay : {false, true}) {
        SCOPED_TRACE(bNoDelay ? "--no-delay" : "speed 1");
        Console console;
        ASSERT_TRUE(console.Start()) << console.process->Err();
        std::vector<std::string> args = {"--port", std::to_string(console.port)};
        if (bNoDelay)
            args.push_back("--no-delay");
        // The time covers the whole run of the sender. Start-up can only lengthen it, so 900 ms is
        // a firm lower bound for the one-second gap, while 500 ms leaves room for start-up and
        // still excludes the gap.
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
    // Drops the last byte: 27 + 25 - 1 = 51 bytes remain, one whole package of 27 and 24 bytes of
    // the next. The run still ends with 0, and the summary alone tells of the unfinished package.
    stream.resize(stream.size() - 1);
    const fs::path capture = WriteCapture(dir, "cut", Segments(stream, {20}), Ethernet());
    Console console;
    ASSERT_TRUE(console.Start()) << console.process->Err();
    const CommandRun run = Replay(capture, {"--no-delay", "--port", std::to_string(console.port)});
    EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "replayed 10.0.0.1:40000 -> 127.0.0.1:" +
                                            std::to_string(console.port) +
                                            ": 51 bytes in 2 segments, 1 whole package, then 24 "
                                            "bytes that end no package\n"))
        << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "packages sent: 1,")) << run.strOutput;
}

TEST(Replay, ASynGivesTheStreamItsStart)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const std::vector<Segment> segments = MixedSegments();
    const fs::path whole = WriteCapture(dir, "whole", segments, Edited(AddSyn));
    // Here the SYN is present but the first data segment, 10 bytes long, is not. The SYN fixes
    // where the stream starts, so these bytes count as a gap at byte 0, and with the only
    // connection skipped the run ends with 1.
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
    // Both files use the client port 40000 and carry their own SYN and FIN; the second starts half
    // a second later. Taken as one connection they would give a single summary line instead of 51
    // bytes (27 + 24) and 25 bytes apart.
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
    const std::string ends = "10.0.0.1:40000 -> 127.0.0.1:" + std::to_string(console.port);
    // The expected text runs across the line break, so it also checks that the two summaries
    // follow each other in the order of the capture.
    EXPECT_TRUE(Contains(run.strOutput, ends + ": 51 bytes in 2 segments, 2 packages\nreplayed " +
                                            ends + ": 25 bytes in 1 segment, 1 package\n"))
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
        // No console is started: fragments are not put together, so the 17 bytes of the second
        // segment are missing, the only connection is skipped and the run ends with 1.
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
    // Neither run gets --port, so the console is reached only if the sender picks the right side
    // of the capture as the server. The first case has no SYN and goes by the bytes received, with
    // just 20 going back. In the second the SYN decides, whatever the 4000 bytes sent the other
    // way.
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
        // The answer has the two ports exchanged, which makes it the other direction of the same
        // connection.
        const fs::path back = WriteCapture(dir, "back", Segments(Bytes(c.nAnswer, 0x55), {}, 0.05),
                                           c.backLink, console.port, 40000);
        const fs::path merged = dir / "merged.cap";
        ASSERT_EQ(Merge(merged, {towards, back}).nExitCode, 0);
        // One console serves both cases, and Rows returns everything since its start. The count
        // taken here is where this case's rows begin: 0 in the first case, and the five rows
        // already printed in the second.
        const std::size_t nRowsBefore = console.process->OutLines().size();
        const CommandRun run = Replay(merged, {"--no-delay"});
        EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
        const std::vector<std::string> rows = console.Rows(nRowsBefore + kPackages.size());
        // std::min keeps the start of the slice inside the vector if fewer rows than expected came
        // back before the timeout.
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
        // Nothing needs to listen on the port given: with no TCP payload left from the mangled
        // frames, the run ends before there is anything to send.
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
    // The 0.3 s before the second segment give the server time to read the first one and close, so
    // the sender is stopped between two packages.
    const fs::path capture =
        WriteCapture(dir, "early", {{0, Encode(kPump)}, {0.3, Encode(kTank)}}, Ethernet());
    // Takes the first segment and closes.
    const int fdListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof addr;
    ASSERT_EQ(::bind(fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening before the sender starts lets the kernel queue the connection even if the thread
    // reaches accept later.
    ASSERT_EQ(::listen(fdListen, 1), 0);
    ::getsockname(fdListen, reinterpret_cast<sockaddr*>(&addr), &nLen);
    std::thread server([fdListen] {
        const int fd = ::accept(fdListen, nullptr, nullptr);
        // Exactly the length of the pump package. The loop is needed because recv may return fewer
        // bytes than asked for; it ends when the buffer is full, at the end of the stream or on an
        // error.
        unsigned char buf[27];
        std::size_t nGot = 0;
        for (ssize_t n = 1; n > 0 && nGot < sizeof buf; nGot += static_cast<std::size_t>(n))
            n = ::recv(fd, buf + nGot, sizeof buf - nGot, 0);
        ::close(fd);
    });
    const CommandRun run = Replay(capture, {"--port", std::to_string(ntohs(addr.sin_port))});
    server.join();
    ::close(fdListen);
    // Unlike a connection skipped for a gap, one that breaks off while being sent makes the run
    // fail. The count covers what was sent before the stop: 27 of 27 + 25 bytes.
    EXPECT_EQ(run.nExitCode, 1) << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "stopped 10.0.0.1:40000 -> 127.0.0.1:" +
                                            std::to_string(ntohs(addr.sin_port)) +
                                            " after 27 of 52 bytes, 1 whole package\n"))
        << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "packages sent: 1,")) << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "(replaying 10.0.0.1:40000 -> 10.0.0.2:502): "))
        << run.strOutput;
}

TEST(Replay, OnlyConnectionsOpenAtOnceHoldDescriptors)
{
    TempDir dir;
    const fs::path sequential = dir / "sequential.pcap";
    const fs::path together = dir / "together.pcap";
    const fs::path dense = dir / "dense.pcap";
    {
        RawCapture one(sequential), all(together), close(dense);
        for (int i = 0; i < 300; ++i) {
            one.Connection(0.004 * i, static_cast<std::uint16_t>(20000 + i), {Encode(kPump)});
            all.Connection(0, static_cast<std::uint16_t>(20000 + i), {Encode(kPump)});
            close.Connection(0.005 * i, static_cast<std::uint16_t>(20000 + i), {Encode(kPump)});
        }
    }
    DrainServer server;
    server.Start();
    const std::string port = std::to_string(server.Port());
    // Far fewer descriptors than connections in the file, more than are open at once; at ten
    // times the speed the capture read ahead holds every connection of the file.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--replay", sequential.string(), "--port", port},
          std::vector<std::string>{"--replay", dense.string(), "--port", port, "--speed", "10"}}) {
        const UsageRun run = RunSend(dir, args, 64);
        EXPECT_EQ(run.run.nExitCode, 0) << args[1] << run.run.strOutput.substr(0, 2000);
        EXPECT_TRUE(Contains(run.run.strOutput, "packages sent: 300,")) << run.run.strOutput.substr(0, 2000);
    }
    // Connections that overlap need a descriptor each; the message says so.
    const UsageRun over = RunSend(dir, {"--replay", together.string(), "--port", port}, 64);
    EXPECT_EQ(over.run.nExitCode, 1);
    EXPECT_TRUE(Contains(over.run.strOutput, "Too many open files (more connections open at "
                                             "once than descriptors allowed; raise the limit "
                                             "with ulimit -n)"))
        << over.run.strOutput.substr(0, 2000);
}

TEST(Replay, MemoryFollowsTheConnectionsOpenAtOnce)
{
    TempDir dir;
    const fs::path capture = dir / "many.pcap";
    {
        RawCapture cap(capture);
        // Connections start 0.1 ms apart, about two seconds in all. With i below 20000 the client
        // ports run from 1024 to 21023, so no port is used twice.
        for (int i = 0; i < 20000; ++i)
            cap.Connection(0.0001 * i, static_cast<std::uint16_t>(1024 + i % 60000),
                           {Encode(kPump), Encode(kTank)});
    }
    DrainServer server;
    server.Start();
    const UsageRun run =
        RunSend(dir, {"--replay", capture.string(), "--port", std::to_string(server.Port())});
    EXPECT_EQ(run.run.nExitCode, 0) << run.run.strOutput.substr(0, 2000);
    // Two packages on each of 20000 connections.
    EXPECT_TRUE(Contains(run.run.strOutput, "packages sent: 40000,"));
    // A few MB for the plan and the summaries; 64 KiB per connection would be 1.3 GB.
    EXPECT_LT(run.nMaxRssKiB, 256 * 1024);
}

TEST(Replay, ManySegmentsInReverseOrderGiveTheStream)
{
    TempDir dir;
    const fs::path capture = dir / "reversed.pcap";
    Bytes stream;
    // The loop number goes into each package, so they differ while keeping the same length: 54000
    // bytes in 2000 packages is 27 each.
    for (int i = 0; i < 2000; ++i) {
        const Bytes package = Encode({1, "pump", 0, static_cast<std::uint16_t>(i), {1, 2, 3}});
        stream.insert(stream.end(), package.begin(), package.end());
    }
    {
        RawCapture cap(capture);
        // The SYN at 999 puts the first data byte at 1000. As the last byte comes first in the
        // file, at 1000 + 53999, the start of the stream is known only from this frame. All data
        // frames share one time, so their order has to come from the sequence numbers.
        cap.Frame(0, 40000, 999, 0x02, {});
        // One byte per segment, the last first.
        for (std::size_t i = stream.size(); i-- > 0;)
            cap.Frame(0.001, 40000, static_cast<std::uint32_t>(1000 + i), 0x18, {stream[i]});
    }
    DrainServer server;
    server.Start();
    const UsageRun run = RunSend(dir, {"--replay", capture.string(), "--no-delay", "--port",
                                       std::to_string(server.Port())});
    EXPECT_EQ(run.run.nExitCode, 0) << run.run.strOutput;
    EXPECT_TRUE(Contains(run.run.strOutput, ": 54000 bytes in 54000 segments, 2000 packages\n"))
        << run.run.strOutput;
}

// The captured target is 10.0.0.2:502; the summary names where the bytes went, and --source
// sets the address they came from.
TEST(Replay, TheSummaryNamesTheRealTargetAndSource)
{
    TempDir dir;
    const fs::path capture = dir / "one.pcap";
    {
        RawCapture cap(capture);
        cap.Connection(0, 40000, {Encode(kPump)});
    }
    DrainServer server;
    server.Start();
    const std::string port = std::to_string(server.Port());
    const UsageRun run =
        RunSend(dir, {"--replay", capture.string(), "--port", port, "--source", "127.0.0.2"});
    server.Stop();
    EXPECT_EQ(run.run.nExitCode, 0) << run.run.strOutput;
    EXPECT_TRUE(Contains(run.run.strOutput, "replayed 10.0.0.1:40000 -> 127.0.0.1:" + port +
                                                ": 27 bytes in 1 segment, 1 package\n"))
        << run.run.strOutput;
    EXPECT_EQ(server.Peers(), std::vector<std::string>{"127.0.0.2"});
    // The server has been stopped by now, but the run is expected to fail earlier, while resolving
    // the source. Names under .invalid are reserved and do not resolve.
    const UsageRun bad = RunSend(dir, {"--replay", capture.string(), "--port", port, "--source",
                                       "no.such.host.invalid"});
    EXPECT_EQ(bad.run.nExitCode, 1) << bad.run.strOutput;
    EXPECT_TRUE(Contains(bad.run.strOutput, "cannot resolve the source no.such.host.invalid"))
        << bad.run.strOutput;
}

// An IPv6 capture and an IPv4 one, each replayed to an IPv6 target, from an IPv6 source too;
// a source of the other family than the target is refused before anything is sent.
TEST(Replay, PlaysEitherFamilyToAnIPv6Target)
{
    SKIP_WITHOUT_TOOLS();
    SKIP_WITHOUT_IPV6_LOOPBACK();
    TempDir dir;
    const fs::path capture6 = WriteCapture(dir, "six", MixedSegments(), kLinkCases[3]);
    const fs::path capture4 = dir / "four.pcap";
    {
        RawCapture cap(capture4);
        cap.Connection(0, 40000, {Encode(kPump)});
    }
    DrainServer server(128, AF_INET6);
    server.Start();
    const std::string port = std::to_string(server.Port());
    const UsageRun six = RunSend(dir, {"--replay", capture6.string(), "--no-delay", "--host", "::1",
                                       "--port", port, "--source", "::1"});
    EXPECT_EQ(six.run.nExitCode, 0) << six.run.strOutput;
    EXPECT_TRUE(Contains(six.run.strOutput, "replayed [fd00::1]:40000 -> [::1]:" + port + ": " +
                                                std::to_string(Concat(kPackages).size()) +
                                                " bytes in 5 segments, 5 packages\n"))
        << six.run.strOutput;
    const UsageRun four = RunSend(dir, {"--replay", capture4.string(), "--host", "::1",
                                        "--port", port});
    EXPECT_EQ(four.run.nExitCode, 0) << four.run.strOutput;
    EXPECT_TRUE(Contains(four.run.strOutput, "replayed 10.0.0.1:40000 -> [::1]:" + port +
                                                 ": 27 bytes in 1 segment, 1 package\n"))
        << four.run.strOutput;
    const UsageRun mixed = RunSend(dir, {"--replay", capture4.string(), "--host", "::1",
                                         "--port", port, "--source", "127.0.0.2"});
    EXPECT_EQ(mixed.run.nExitCode, 1) << mixed.run.strOutput;
    EXPECT_TRUE(Contains(mixed.run.strOutput,
                         "cannot resolve ::1 to an address of the source's family"))
        << mixed.run.strOutput;
    server.Stop();
    EXPECT_EQ(server.Peers(), (std::vector<std::string>{"::1", "::1"}));
}

// The only room in the server's queue is taken, so the replay's connect waits for the SYN to
// be sent again, about a second: the run's time has to hold that wait and the sending after.
TEST(Replay, TheSummaryTimeIncludesTheSending)
{
    TempDir dir;
    const fs::path capture = dir / "one.pcap";
    {
        RawCapture cap(capture);
        cap.Connection(0, 40000, {Encode(kPump)});
    }
    DrainServer server(0);
    const int fdFiller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.Port());
    // Succeeds although the server has not been started: the socket already listens, and the
    // kernel completes the handshake without an accept. The connection then waits in the queue and
    // fills it.
    ASSERT_EQ(::connect(fdFiller, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Runs beside the sender, because RunSend blocks until the sender has ended, and the sender
    // cannot finish before the server starts to take connections.
    std::thread later([&server] {
        std::this_thread::sleep_for(300ms);  // the replay's first SYN has gone by then
        server.Start();
    });
    const auto started = std::chrono::steady_clock::now();
    const UsageRun run = RunSend(dir, {"--replay", capture.string(), "--no-delay", "--port",
                                       std::to_string(server.Port())});
    const double dWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    later.join();
    ::close(fdFiller);
    EXPECT_EQ(run.run.nExitCode, 0) << run.run.strOutput;
    // Compares with half of the measured wall time instead of a fixed number: a run of 1.1 s has
    // to report more than 0.55 s. A clock stopped before the wait for the connection would stay
    // far below that.
    EXPECT_GT(ReportedSeconds(run.run.strOutput), 0.5 * dWall) << run.run.strOutput;
}

// A pcapng file whose interfaces differ in link type, as `-i any -i lo` writes, and one with
// two raw-IP interfaces.
TEST(Replay, EachPacketIsDecodedByItsOwnInterface)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const fs::path raw = WriteCapture(dir, "raw", Segments(Concat({kPump, kValve}), {27}),
                                      kLinkCases[2], 40001);
    const fs::path raw2 = WriteCapture(dir, "raw2", Segments(Encode(kGauge), {}, 0.05),
                                       kLinkCases[2], 40003);
    const fs::path ethernet = WriteCapture(dir, "eth", Segments(Encode(kTank), {}, 0.05),
                                           Ethernet(), 40002);
    const fs::path mixed = dir / "mixed.pcapng", twoRaw = dir / "two-raw.pcapng";
    // Written as pcapng because there each interface has its own link type, while a classic pcap
    // file has one for all its frames.
    ASSERT_EQ(Merge(mixed, {raw, ethernet}, false, "pcapng").nExitCode, 0);
    ASSERT_EQ(Merge(twoRaw, {raw, raw2}, false, "pcapng").nExitCode, 0);
    const std::pair<fs::path, Package> cases[] = {{mixed, kTank}, {twoRaw, kGauge}};
    for (const auto& [path, second] : cases) {
        SCOPED_TRACE(path.filename().string());
        Console console;
        ASSERT_TRUE(console.Start()) << console.process->Err();
        const CommandRun run = Replay(path, {"--port", std::to_string(console.port)});
        EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
        EXPECT_TRUE(Contains(run.strOutput, "packages sent: 3,")) << run.strOutput;
        // The second file's package, at 0.05 s, belongs between the pump at 0 and the valve at 0.1
        // s. The replay keeps the captured pace so that this order can be seen in the rows.
        ExpectRows(console.Rows(3), RowTexts({kPump, second, kValve}));
    }
}

// Formats other than pcap and pcapng, and a compressed file, replay as they are.
TEST(Replay, OtherCaptureFormatsAndCompressedFilesReplay)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const fs::path capture = WriteCapture(dir, "eth", MixedSegments(), Ethernet());
    const fs::path snoop = dir / "eth.snoop";
    ASSERT_EQ(Editcap({"-F", "snoop", capture.string(), snoop.string()}).nExitCode, 0);
    // With -k gzip keeps the original and writes the compressed file beside it under the same name
    // with .gz added, which is the path built below.
    ASSERT_EQ(RunCommand({"/bin/gzip", "-k", capture.string()}).nExitCode, 0);
    for (const fs::path& path : {snoop, fs::path(capture.string() + ".gz")}) {
        SCOPED_TRACE(path.filename().string());
        Console console;
        ASSERT_TRUE(console.Start()) << console.process->Err();
        const CommandRun run = Replay(path, {"--no-delay", "--port", std::to_string(console.port)});
        EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
        EXPECT_TRUE(Contains(run.strOutput, "packages sent: 5,")) << run.strOutput;
        ExpectRows(console.Rows(kPackages.size()), RowTexts(kPackages));
    }
}
