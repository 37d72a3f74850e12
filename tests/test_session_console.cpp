// `tolvane --console --session FILE`: the file is whole and consistent however the console
// is stopped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/ConsoleProcess.h"
#include "tests/LoopbackClient.h"
#include "tests/SessionFileCheck.h"
#include "tests/support/TestPackages.h"

using namespace std::chrono_literals;

namespace {

struct SessionConsole {
    std::unique_ptr<ConsoleProcess> process;
    std::unique_ptr<LoopbackClient> client;
    std::string path;
    std::vector<std::string> extraArgs;

    bool Start()
    {
        for (int nAttempt = 0; nAttempt < 5; ++nAttempt) {
            const std::uint16_t port = FreePort();
            std::vector<std::string> args{"--console", "--port", std::to_string(port), "--session", "s.sqlite"};
            args.insert(args.end(), extraArgs.begin(), extraArgs.end());
            process = std::make_unique<ConsoleProcess>(args);
            path = (process->Dir() / "s.sqlite").string();
            const bool bConnected = ConsoleProcess::WaitFor(
                [&] {
                    client = std::make_unique<LoopbackClient>();
                    return client->Connect(port) || process->Exited();
                },
                10s);
            if (bConnected && !process->Exited())
                return true;
        }
        return false;
    }
};

}  // namespace

class SessionConsoleStop : public ::testing::TestWithParam<int> {};

// 300 whole packages and the start of one more; then the stop signal. Everything the worker
// saw is in the file, and the connection ends with the unfinished bytes.
TEST_P(SessionConsoleStop, LeavesACompleteConsistentFile)
{
    SessionConsole console;
    ASSERT_TRUE(console.Start()) << (console.process ? console.process->Err() : "");
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 300; ++i) {
        const std::vector<unsigned char> one = MakeCountingPackage("stop", static_cast<std::uint16_t>(i % 40));
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    const std::vector<unsigned char> half = MakePackage(2, "half", 1, 1, CountingData(3), 9);
    bytes.insert(bytes.end(), half.begin(), half.end());
    ASSERT_TRUE(console.client->Send(bytes));
    ASSERT_TRUE(console.process->ReadOutUntil(
        [](const std::string& out) { return std::count(out.begin(), out.end(), '\n') >= 300; }, 10s));
    console.process->Signal(GetParam());
    EXPECT_EQ(ExitCode(console.process->WaitExit(10s)), 0) << console.process->Err();

    const std::string& path = console.path;
    // Closed once the process has ended: the journal went into the file. (Looked at first:
    // a reader makes its own.)
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    EXPECT_EQ(SessionText(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(SessionNumber(path, "SELECT count(*) FROM packages"), 300);
    EXPECT_EQ(SessionNumber(path, "SELECT max(seq) FROM packages"), 300);
    EXPECT_EQ(SessionNumber(path, "SELECT count(*) FROM gaps"), 0);
    EXPECT_EQ(SessionNumber(path, "SELECT count(*) FROM runs WHERE stopped_us >= started_us"), 1);
    EXPECT_EQ(SessionText(path, "SELECT close_reason FROM connections"), "stop");
    EXPECT_EQ(SessionText(path, "SELECT hex(unfinished) FROM connections"),
              "02006861" "6C660000000000000000000000000100" "01000900" "000102");
    EXPECT_EQ(SessionNumber(path, "SELECT count(*) FROM rows WHERE tag = 'stop'"), 300);
}

INSTANTIATE_TEST_SUITE_P(Signals, SessionConsoleStop, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                             return std::string(info.param == SIGTERM  ? "SIGTERM"
                                                : info.param == SIGINT ? "SIGINT"
                                                                       : "SIGHUP");
                         });

TEST(SessionConsole, AFileThatCannotBeCreatedEndsTheStart)
{
    ConsoleProcess process({"--console", "--port", "0", "--session", "missing/s.sqlite"});
    EXPECT_EQ(ExitCode(process.WaitExit(10s)), 1);
    EXPECT_EQ(process.Err(),
              "tolvane: cannot keep the session in missing/s.sqlite: No such file or directory\n");
}

// Killed without a chance to finish: what was committed, within a second of arriving, stays.
TEST(SessionConsole, AKilledConsoleLeavesWhatArrivedUpToItsLastSecond)
{
    SessionConsole console;
    ASSERT_TRUE(console.Start());
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(console.client->Send(MakeCountingPackage("kill", 8)));
    EXPECT_TRUE(WaitForSessionNumber(console.path, "SELECT count(*) FROM packages", 200,
                                     std::chrono::seconds(1)));
    console.process->Signal(SIGKILL);
    EXPECT_EQ(ExitCode(console.process->WaitExit(10s)), -1000 - SIGKILL);
    EXPECT_EQ(SessionText(console.path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(SessionNumber(console.path, "SELECT count(*) FROM packages"), 200);
    EXPECT_EQ(SessionNumber(console.path, "SELECT count(*) FROM connections WHERE closed_us IS NULL"), 1);
}

// The layouts of --layouts go into the file, for the whole session: its History shows the
// values later, from the file alone.
TEST(SessionConsole, KeepsTheLayoutsInTheFile)
{
    const std::filesystem::path layouts =
        std::filesystem::temp_directory_path() / ("tolvane-session-layouts-" + std::to_string(::getpid()) + ".json");
    const std::string text = R"({"layouts": [{"fields": [{"name": "first", "at": 0, "as": "u8"}]}]})";
    {
        std::FILE* pFile = std::fopen(layouts.c_str(), "w");
        ASSERT_NE(pFile, nullptr);
        std::fputs(text.c_str(), pFile);
        std::fclose(pFile);
    }
    SessionConsole console;
    console.extraArgs = {"--layouts", layouts.string()};
    ASSERT_TRUE(console.Start());
    ASSERT_TRUE(console.client->Send(MakeCountingPackage("values", 8)));
    EXPECT_TRUE(WaitForSessionNumber(console.path, "SELECT count(*) FROM packages", 1, std::chrono::seconds(2)));
    console.process->Signal(SIGTERM);
    EXPECT_EQ(ExitCode(console.process->WaitExit(10s)), 0);
    EXPECT_EQ(SessionText(console.path, "SELECT json FROM layouts WHERE from_us = 0"), text);
    std::filesystem::remove(layouts);
}
