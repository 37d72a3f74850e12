// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/CaptureFileCheck.h"
#include "tests/ConsoleProcess.h"
#include "tests/LoopbackClient.h"
#include "tests/support/TestPackages.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;
using namespace capture_check;

namespace {

using Bytes = std::vector<unsigned char>;

// `tolvane --console --record FILE` on a free port with one client connected. The capture
// file is given relative to the process's folder, where it runs.
struct RecordingSession {
    std::unique_ptr<ConsoleProcess> process;
    std::unique_ptr<LoopbackClient> client;
    std::uint16_t port = 0;

    // Another program may take the port between the choice and the bind; then a new one is
    // tried.
    bool Start(const std::string& recordPath, std::vector<std::string> extra = {})
    {
        for (int nAttempt = 0; nAttempt < 5; ++nAttempt) {
            port = FreePort();
            std::vector<std::string> args{"--console", "--port", std::to_string(port),
                                          "--record", recordPath};
            args.insert(args.end(), extra.begin(), extra.end());
            process = std::make_unique<ConsoleProcess>(args);
            const bool bConnected = ConsoleProcess::WaitFor(
                [this] {
                    client = std::make_unique<LoopbackClient>();
                    return client->Connect(port) || process->Exited();
                },
                10s);
            if (bConnected && !process->Exited())
                return true;
        }
        return false;
    }

    std::filesystem::path File(const char* pszName) const { return process->Dir() / pszName; }
};

auto Lines(std::size_t nLines)
{
    return [nLines](const std::string& out) {
        return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= nLines;
    };
}

}  // namespace

// What the clients sent and were answered, on the wire as tshark reads it; SIGTERM leaves
// the file complete.
TEST(CaptureConsole, RecordsWhatArrivesAndIsAnswered)
{
    if (!HasTshark())
        GTEST_SKIP() << kTshark << " is missing: the capture file cannot be read back";
    RecordingSession session;
    ASSERT_TRUE(session.Start("traffic.pcap", {"--response"})) << session.process->Err();
    const Bytes first = MakePackage(1, "one", 2, 1, {0x01, 0x02});
    const Bytes second = MakePackage(2, "two", 2, 2, std::vector<unsigned char>(300, 0xAB));
    ASSERT_TRUE(session.client->SendByteByByte(first));
    ASSERT_EQ(session.client->Read(10).size(), 10u);
    ASSERT_TRUE(session.client->Send(second));
    ASSERT_EQ(session.client->Read(10).size(), 10u);
    ASSERT_TRUE(session.process->ReadOutUntil(Lines(2), 10s)) << session.process->Out();
    session.client->Close();
    ASSERT_TRUE(session.process->WaitErrContains("Status: Disconnected.", 10s));
    session.process->Signal(SIGTERM);
    EXPECT_EQ(ExitCode(session.process->WaitExit(10s)), 0) << session.process->Err();

    const std::filesystem::path file = session.File("traffic.pcap");
    const std::vector<std::string> faults = AnalysisFaults(file);
    EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
    Bytes received;
    Bytes sent;
    for (const auto& [ports, bytes] : PayloadsByPorts(file))
        (ports.second == session.port ? received : sent) = bytes;
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(received, expected);
    EXPECT_EQ(sent, Bytes(20, 0));
}

TEST(CaptureConsole, AFileThatCannotBeOpenedEndsTheStart)
{
    ConsoleProcess process({"--console", "--port", "0", "--record", "missing/x.pcap"});
    EXPECT_EQ(ExitCode(process.WaitExit(10s)), 1);
    EXPECT_EQ(process.Err(),
              "tolvane: cannot record to missing/x.pcap: No such file or directory\n");
}

// The disk runs full: the recording stops with the reason and the server goes on.
TEST(CaptureConsole, AFailedWriteIsToldAndTheServerGoesOn)
{
    RecordingSession session;
    ASSERT_TRUE(session.Start("/dev/full")) << session.process->Err();
    ASSERT_TRUE(session.client->Send(MakePackage(1, "first", 1, 1, {0x01})));
    EXPECT_TRUE(session.process->WaitErrContains(
        "tolvane: recording stopped: No space left on device\n", 10s))
        << session.process->Err();
    ASSERT_TRUE(session.client->Send(MakePackage(2, "second", 1, 1, {0x02})));
    EXPECT_TRUE(session.process->ReadOutUntil(Lines(2), 10s)) << session.process->Out();
    session.client->Close();
    ASSERT_TRUE(session.process->WaitErrContains("Status: Disconnected.", 10s));
    session.process->Signal(SIGTERM);
    EXPECT_EQ(ExitCode(session.process->WaitExit(10s)), 0);
    const std::string err = session.process->Err();
    EXPECT_EQ(err.find("recording stopped"), err.rfind("recording stopped")) << err;
}

// A folder of the test's own with a FIFO in it, made before the process that opens it.
struct FifoDir {
    TempDir temp{"tolvane-fifo"};
    std::filesystem::path dir = temp.Path();
    std::string fifo;
    FifoDir()
    {
        fifo = (dir / "fifo").string();
        ::mkfifo(fifo.c_str(), 0600);
    }
};

// A FIFO nobody reads: a blocking open would hang the start, and SIGTERM with it.
TEST(CaptureConsole, AFifoNobodyReadsEndsTheStart)
{
    FifoDir fifo;
    ConsoleProcess process({"--console", "--port", "0", "--record", fifo.fifo});
    EXPECT_EQ(ExitCode(process.WaitExit(5s)), 1) << process.Err();
    EXPECT_EQ(process.Err(),
              "tolvane: cannot record to " + fifo.fifo + ": nobody reads " + fifo.fifo + "\n");
}

// A reader that holds the FIFO open and has stopped reading: the stop still ends, about 2 s
// after SIGTERM, with a line saying how much of the recording was not written.
TEST(CaptureConsole, AStalledReaderDoesNotHoldUpTheStop)
{
    FifoDir fifo;
    const int fdReader = ::open(fifo.fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    RecordingSession session;
    ASSERT_TRUE(session.Start(fifo.fifo)) << session.process->Err();
    // More than the FIFO and the recording's queue hold, from a thread of its own: the
    // worker is held back and stops reading.
    Bytes flood;
    for (int i = 0; i < 6000; ++i) {
        const Bytes package = MakePackage(1, "flood", 0, 1, Bytes(1000, 0x5A));
        flood.insert(flood.end(), package.begin(), package.end());
    }
    std::thread sender([&] { session.client->Send(flood); });
    // Full: it holds half its size or more and has taken nothing for 300 ms, so the
    // recording's writer waits for room with more queued behind it. (A full FIFO seldom
    // reports its whole size: its pages are not all filled to the end.)
    int nLastQueued = -1;
    auto lastGrowth = std::chrono::steady_clock::now();
    const auto fifoFull = [&] {
        int nQueued = 0;
        if (::ioctl(fdReader, FIONREAD, &nQueued) != 0)
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (nQueued != nLastQueued) {
            nLastQueued = nQueued;
            lastGrowth = now;
        }
        return nQueued >= 32768 && now - lastGrowth >= std::chrono::milliseconds(300);
    };
    // Standard output is read all along: only the recording's reader stalls.
    const auto readingUntil = [&session](const std::function<bool()>& condition) {
        return ConsoleProcess::WaitFor(
            [&] {
                session.process->ReadOutUntil([&](const std::string&) { return condition(); },
                                              20ms);
                return condition();
            },
            15s);
    };
    EXPECT_TRUE(readingUntil(fifoFull));
    session.process->Signal(SIGTERM);
    EXPECT_TRUE(readingUntil([&session] {
        return session.process->Err().find("bytes were not written") != std::string::npos;
    })) << session.process->Err();
    session.process->ReadOutToEnd(10s);
    EXPECT_EQ(ExitCode(session.process->WaitExit(10s)), 0) << session.process->Err();
    EXPECT_NE(session.process->Err().find("tolvane: recording stopped: the file was not read for "
                                          "2 s after the stop; "),
              std::string::npos)
        << session.process->Err();
    // The server has gone, so the sender's send has ended.
    sender.join();
    session.client->Close();
    ::close(fdReader);
}

TEST(CaptureConsole, RecordOptionErrors)
{
    const struct {
        std::vector<std::string> args;
        const char* pszErr;
    } cases[] = {
        {{"--record", "x.pcap", "--format", "csv"}, "only with --console"},
        {{"--console", "--record"}, "option --record needs a value"},
        {{"--console", "--record="}, "option --record needs a value"},
        {{"--console", "--record", "--response"}, "option --record needs a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        ConsoleProcess process(c.args);
        EXPECT_EQ(ExitCode(process.WaitExit(10s)), 2);
        EXPECT_NE(process.Err().find(c.pszErr), std::string::npos) << process.Err();
    }
}
