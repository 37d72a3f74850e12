// SPDX-License-Identifier: GPL-3.0-or-later
// `tolvane --console --session FILE`: the file is whole and consistent however the console
// is stopped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/ConsoleProcess.h"
#include "tests/LoopbackClient.h"
#include "tests/SessionFileCheck.h"
#include "tests/SmallFileSystem.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPackages.h"

using namespace std::chrono_literals;

namespace {

// Runs the console as a real child process, feeds it packages over loopback TCP, ends it by a
// signal or lets it refuse to start, and then reads the session file back with SQL. This struct
// holds one running console with its connected client. Most tests go the same way: start, send,
// wait until the packages show in the output or the file, signal, wait for the exit, query. The
// wait before the signal matters, since without it the expected counts would depend on timing.
struct SessionConsole {
    std::unique_ptr<ConsoleProcess> process;
    std::unique_ptr<LoopbackClient> client;
    std::string path;
    // Read inside Start, so it must be filled before that call; the options go after the fixed
    // ones on each attempt.
    std::vector<std::string> extraArgs;

    // `file` relative to the process's folder, or absolute.
    bool Start(const std::string& file = "s.sqlite")
    {
        // A port that was free when FreePort looked can be taken before the console binds it. The
        // console then exits, and the next attempt takes a new port and a new process.
        for (int nAttempt = 0; nAttempt < 5; ++nAttempt) {
            const std::uint16_t port = FreePort();
            std::vector<std::string> args{"--console", "--port", std::to_string(port), "--session", file};
            args.insert(args.end(), extraArgs.begin(), extraArgs.end());
            process = std::make_unique<ConsoleProcess>(args);
            // Joining with an absolute `file` yields `file` itself, so the path is right in both
            // cases. It is set anew on each attempt because it depends on that attempt's process.
            path = (process->Dir() / file).string();
            // An early exit also ends the wait, so a failed start does not cost the full ten
            // seconds. Each poll makes a new client, so a socket whose connect failed is not used
            // again.
            const bool bConnected = ConsoleProcess::WaitFor(
                [&] {
                    client = std::make_unique<LoopbackClient>();
                    return client->Connect(port) || process->Exited();
                },
                10s);
            // The wait also succeeds when the console has exited, and the port may by then belong
            // to another program, so a connection alone does not prove that this console is
            // serving.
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
    // The header announces 9 bytes of data but only 3 follow, so the package can't be completed
    // and must not be counted among the 300.
    const std::vector<unsigned char> half = MakePackage(2, "half", 1, 1, CountingData(3), 9);
    bytes.insert(bytes.end(), half.begin(), half.end());
    ASSERT_TRUE(console.client->Send(bytes));
    // One output line per whole package: once 300 are there, the worker has seen them all and the
    // counts below are fixed.
    ASSERT_TRUE(console.process->ReadOutUntil(
        [](const std::string& out) { return std::count(out.begin(), out.end(), '\n') >= 300; }, 10s));
    console.process->Signal(GetParam());
    // Exit code 0 means the console handled the signal and ended by itself; death by the signal
    // would give a negative code, as in the SIGKILL test.
    EXPECT_EQ(ExitCode(console.process->WaitExit(10s)), 0) << console.process->Err();

    const std::string& path = console.path;
    // Closed once the process has ended: the journal went into the file. (Looked at first:
    // a reader makes its own.)
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    EXPECT_EQ(SessionText(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(SessionNumber(path, "SELECT count(*) FROM packages"), 300);
    // Numbering starts at 1, so 300 rows with a highest seq of 300 leave no hole.
    EXPECT_EQ(SessionNumber(path, "SELECT max(seq) FROM packages"), 300);
    EXPECT_EQ(SessionNumber(path, "SELECT count(*) FROM gaps"), 0);
    // A run whose stop was not recorded has NULL in stopped_us; the comparison is then not true
    // and the row is not counted.
    EXPECT_EQ(SessionNumber(path, "SELECT count(*) FROM runs WHERE stopped_us >= started_us"), 1);
    EXPECT_EQ(SessionText(path, "SELECT close_reason FROM connections"), "stop");
    // The 27 bytes of the unfinished package, low byte first: 0200, the tag "half" filled with
    // zeros to 16 bytes, 0100, 0100, the announced length 0900, then the data 00 01 02.
    EXPECT_EQ(SessionText(path, "SELECT hex(unfinished) FROM connections"),
              "02006861" "6C660000000000000000000000000100" "01000900" "000102");
    EXPECT_EQ(SessionNumber(path, "SELECT count(*) FROM rows WHERE tag = 'stop'"), 300);
}

INSTANTIATE_TEST_SUITE_P(Signals, SessionConsoleStop, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                             // The names become part of the test names, which must be unique. A
                             // signal added to the values needs its own case here, or it would
                             // also be called SIGHUP and clash.
                             return std::string(info.param == SIGTERM  ? "SIGTERM"
                                                : info.param == SIGINT ? "SIGINT"
                                                                       : "SIGHUP");
                         });

TEST(SessionConsole, AFileThatCannotBeCreatedEndsTheStart)
{
    // The folder "missing" does not exist below the process's own folder. Comparing the whole of
    // stderr also shows that nothing else was printed before the exit.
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
    // The one-second limit is the promise under test: the rows must be visible to another reader
    // by then, so they are committed before the kill.
    EXPECT_TRUE(WaitForSessionNumber(console.path, "SELECT count(*) FROM packages", 200,
                                     std::chrono::seconds(1)));
    console.process->Signal(SIGKILL);
    // ExitCode reports death by a signal as -1000 minus its number, here -1009, which can't be
    // mistaken for a code the console returned itself.
    EXPECT_EQ(ExitCode(console.process->WaitExit(10s)), -1000 - SIGKILL);
    EXPECT_EQ(SessionText(console.path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(SessionNumber(console.path, "SELECT count(*) FROM packages"), 200);
    // Nobody could record the end of the connection, so its row stays open. That is how a killed
    // session differs from a stopped one.
    EXPECT_EQ(SessionNumber(console.path, "SELECT count(*) FROM connections WHERE closed_us IS NULL"), 1);
}

namespace {

// Runs the send tool through the shell and waits for it. Each argument is wrapped in single
// quotes, so it must not contain one itself. Returns the exit code, or -1 if the shell did not
// exit normally.
int RunSendTool(const std::vector<std::string>& args)
{
    std::string strCommand = "'" TOLVANE_SEND_PATH "'";
    for (const std::string& arg : args)
        strCommand += " '" + arg + "'";
    strCommand += " >/dev/null 2>&1";
    const int nStatus = std::system(strCommand.c_str());
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

}  // namespace

// Package numbers checked per stream, through the console's jsonl rows, its client lines and
// the session file: a stream with every fourth number left out, a whole transfer, one cut by
// its connection's end, and a repeated package.
TEST(SessionConsole, ChecksNumbersAndPutsTransfersTogether)
{
    const std::uint16_t port = FreePort();
    ConsoleProcess process({"--console", "--port", std::to_string(port), "--session", "s.sqlite",
                            "--format", "jsonl"});
    const std::string path = (process.Dir() / "s.sqlite").string();
    // Waits for the message instead of probing with a connection as SessionConsole::Start does: a
    // probe would be client 1 and shift all the client numbers checked below.
    ASSERT_TRUE(process.WaitErrContains("Listening on", 10s)) << process.Err();
    const std::string strPort = std::to_string(port);
    ASSERT_EQ(RunSendTool({"--port", strPort, "--tag", "pump", "--total", "5", "--count", "8", "--skip", "4"}), 0);
    // Waiting for each client to leave before the next one starts fixes the client numbers and the
    // order of rows across connections.
    ASSERT_TRUE(process.WaitErrContains("Client 1 left", 10s));
    ASSERT_EQ(RunSendTool({"--port", strPort, "--tag", "valve", "--total", "3", "--count", "3"}), 0);
    ASSERT_TRUE(process.WaitErrContains("Client 2 left", 10s));
    ASSERT_EQ(RunSendTool({"--port", strPort, "--tag", "cut", "--total", "5", "--count", "2"}), 0);
    ASSERT_TRUE(process.WaitErrContains("Client 3 left", 10s));
    {
        // The block ends the client's life and with it the connection, which brings on the "Client
        // 4 left" line.
        LoopbackClient client;
        ASSERT_TRUE(client.Connect(port));
        const std::vector<unsigned char> twice = MakePackage(9, "twice", 0, 7, {});
        ASSERT_TRUE(client.Send(twice));
        ASSERT_TRUE(client.Send(twice));
    }
    ASSERT_TRUE(process.WaitErrContains("Client 4 left", 10s));
    // 8 from pump, 3 from valve, 2 from cut and 2 from twice make 15 rows.
    ASSERT_TRUE(process.ReadOutUntil(
        [](const std::string& out) { return std::count(out.begin(), out.end(), '\n') >= 15; }, 10s));
    process.Signal(SIGTERM);
    ASSERT_EQ(ExitCode(process.WaitExit(10s)), 0) << process.Err();

    // pump: 1 2 3 (4) 5 1 2 (3) 4 5; valve: 1 2 3; cut: 1 2; twice: 7 7.
    const std::vector<std::string> checks = {"first", "ok", "ok", "gap", "ok", "ok", "gap", "ok",
                                             "first", "ok", "ok", "first", "ok", "first", "repeat"};
    const std::vector<std::string> lines = process.OutLines();
    // Must stop the test on a mismatch, as the loop indexes both lists with the same i.
    ASSERT_EQ(lines.size(), checks.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_NE(lines[i].find("\"check\":\"" + checks[i] + "\""), std::string::npos);
        EXPECT_NE(lines[i].find(checks[i] == "gap" ? "\"missing\":1" : "\"missing\":0"), std::string::npos);
    }
    // These packages carry no data, so each is a bare 24-byte header: 8 * 24 = 192. The missing
    // and repeated counts are left off when both are zero, as for client 2.
    EXPECT_NE(process.Err().find("Client 1 left: 8 packages, 192 bytes; 2 missing, 0 repeated\n"),
              std::string::npos) << process.Err();
    EXPECT_NE(process.Err().find("Client 2 left: 3 packages, 72 bytes\n"), std::string::npos);
    EXPECT_NE(process.Err().find("Client 4 left: 2 packages, 48 bytes; 0 missing, 1 repeated\n"),
              std::string::npos);

    // The ordered subquery makes group_concat join the rows by seq.
    EXPECT_EQ(SessionText(path, "SELECT group_concat(check_result || ':' || missing, ' ') FROM "
                                "(SELECT * FROM packages WHERE connection = 1 ORDER BY seq)"),
              "first:0 ok:0 ok:0 gap:1 ok:0 ok:0 gap:1 ok:0");
    // One gaps/missing/repeats group per connection. The transfer cut short gives 0/0/0: numbers
    // that never came at the end are not a gap, since no later number shows them missing.
    EXPECT_EQ(SessionText(path, "SELECT group_concat(gaps || '/' || missing || '/' || repeats, ' ') "
                                "FROM (SELECT * FROM connections ORDER BY connection)"),
              "2/2/0 0/0/0 0/0/0 0/0/1");
    // Reads as connection:first-last:received:complete, with seq running on across connections.
    // Pump sent two transfers of 5 with one number left out of each, so both have 4 received and
    // are incomplete. The repeated packages, seq 14 and 15, have a total of 0 and get no transfer
    // row.
    EXPECT_EQ(SessionText(path, "SELECT group_concat(connection || ':' || first_seq || '-' || "
                                "last_seq || ':' || received || ':' || complete, ' ') FROM "
                                "(SELECT * FROM transfers ORDER BY first_seq)"),
              "1:1-4:4:0 1:5-8:4:0 2:9-11:3:1 3:12-13:2:0");
    // Only valve is complete; the hex is its tag filled with zeros to 16 bytes.
    EXPECT_EQ(SessionText(path, "SELECT hex(tag) FROM transfers WHERE complete"),
              "76616C76650000000000000000000000");
}

// A second console on the same file is refused, naming it; the first one's session goes on
// whole. A FIFO is refused before anything opens it.
TEST(SessionConsole, AFileAnotherProcessKeepsOrThatIsNoFileIsRefused)
{
    SessionConsole console;
    ASSERT_TRUE(console.Start());
    ASSERT_TRUE(console.client->Send(MakeCountingPackage("first", 8)));
    ASSERT_TRUE(WaitForSessionNumber(console.path, "SELECT count(*) FROM packages", 1));
    // Given the full path, because a relative name would be looked up in the second process's own
    // folder.
    ConsoleProcess second({"--console", "--port", "0", "--session", console.path});
    EXPECT_EQ(ExitCode(second.WaitExit(10s)), 1);
    EXPECT_EQ(second.Err(), "tolvane: cannot keep the session in " + console.path +
                                ": another process is keeping its session in this file\n");
    // Another package after the refusal shows that the first console still writes to its file.
    ASSERT_TRUE(console.client->Send(MakeCountingPackage("first", 8)));
    EXPECT_TRUE(WaitForSessionNumber(console.path, "SELECT count(*) FROM rows WHERE tag = 'first'", 2));
    console.process->Signal(SIGTERM);
    EXPECT_EQ(ExitCode(console.process->WaitExit(10s)), 0);
    EXPECT_EQ(SessionText(console.path, "PRAGMA integrity_check"), "ok");

    const std::string fifo = (console.process->Dir() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO can block until the other end is opened, so a console that opened it first
    // might hang here instead of exiting.
    ConsoleProcess third({"--console", "--port", "0", "--session", fifo});
    EXPECT_EQ(ExitCode(third.WaitExit(10s)), 1);
    EXPECT_EQ(third.Err(), "tolvane: cannot keep the session in " + fifo + ": not a regular file\n");
    // The refusal must leave the FIFO in place, neither removed nor replaced by a regular file.
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

// The disk fills under a running console: a line says so at once, another when packages are
// kept again, and the stop names the real reason.
TEST(SessionConsole, AFullDiskIsToldAtOnceAndTheFileKeepsAgainOnceThereIsRoom)
{
    TempDir dir;
    SmallFileSystem small(dir.Path() / "small", "2m");
    if (!small.Mounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    // Declared after the folder and the mount, so it is destroyed before them.
    SessionConsole console;
    ASSERT_TRUE(console.Start((dir.Path() / "small" / "s.sqlite").string()));
    const std::vector<unsigned char> package = MakeCountingPackage("full", 1000);
    ASSERT_TRUE(console.client->Send(package));
    ASSERT_TRUE(WaitForSessionNumber(console.path, "SELECT count(*) FROM packages", 1));
    SmallFileSystem::FillWith(dir.Path() / "small" / "filler");
    // Sends one more package on each poll, because the console meets the full disk, or the
    // regained room, when it has something to write.
    const auto sendUntilErr = [&](const std::string& text) {
        return ConsoleProcess::WaitFor(
            [&] {
                return !console.client->Send(package) ||
                       console.process->Err().find(text) != std::string::npos;
            },
            10s);
    };
    EXPECT_TRUE(sendUntilErr("tolvane: the session file " + console.path +
                             " cannot be written: database or disk is full; packages are lost until it can\n"))
        << console.process->Err();
    std::filesystem::remove(dir.Path() / "small" / "filler");
    EXPECT_TRUE(sendUntilErr(" keeps packages again; the lost ones are counted in gaps\n"))
        << console.process->Err();
    console.process->Signal(SIGTERM);
    EXPECT_EQ(ExitCode(console.process->WaitExit(10s)), 0);
    // The exit code stays 0 although packages were lost; the loss is told on stderr and in the
    // gaps table.
    EXPECT_NE(console.process->Err().find("is incomplete: database or disk is full\n"), std::string::npos);
    EXPECT_GT(SessionNumber(console.path, "SELECT sum(packages) FROM gaps WHERE reason = 'disk full'"), 0);
}

// A session file deleted under a running console is told once; the console goes on serving.
TEST(SessionConsole, ADeletedFileIsToldOnce)
{
    SessionConsole console;
    ASSERT_TRUE(console.Start());
    ASSERT_TRUE(console.client->Send(MakeCountingPackage("gone", 8)));
    ASSERT_TRUE(WaitForSessionNumber(console.path, "SELECT count(*) FROM packages", 1));
    std::filesystem::remove(console.path);
    // The message names the file as given on the command line, not by its full path.
    const std::string line = "tolvane: the session file s.sqlite was deleted; the rest of this "
                             "session is kept in no file\n";
    EXPECT_TRUE(console.process->WaitErrContains(line, 10s)) << console.process->Err();
    ASSERT_TRUE(console.client->Send(MakeCountingPackage("gone", 8)));
    // The second output row comes from the package sent after the deletion, so it proves the
    // console still serves.
    ASSERT_TRUE(console.process->ReadOutUntil(
        [](const std::string& out) { return std::count(out.begin(), out.end(), '\n') >= 2; }, 10s));
    console.process->Signal(SIGTERM);
    EXPECT_EQ(ExitCode(console.process->WaitExit(10s)), 0);
    const std::string err = console.process->Err();
    // First and last occurrence coincide, so the line came once; that it came at all is checked
    // above.
    EXPECT_EQ(err.find(line), err.rfind(line)) << err;
}

// The layouts of --layouts go into the file, for the whole session: its History shows the
// values later, from the file alone.
TEST(SessionConsole, KeepsTheLayoutsInTheFile)
{
    TempDir dir;
    const std::filesystem::path layouts = dir.Path() / "layouts.json";
    const std::string text = R"({"layouts": [{"fields": [{"name": "first", "at": 0, "as": "u8"}]}]})";
    {
        std::FILE* pFile = std::fopen(layouts.c_str(), "w");
        ASSERT_NE(pFile, nullptr);
        std::fputs(text.c_str(), pFile);
        std::fclose(pFile);
    }
    SessionConsole console;
    // The path is absolute because the layouts file lies outside the console's own folder.
    console.extraArgs = {"--layouts", layouts.string()};
    ASSERT_TRUE(console.Start());
    ASSERT_TRUE(console.client->Send(MakeCountingPackage("values", 8)));
    EXPECT_TRUE(WaitForSessionNumber(console.path, "SELECT count(*) FROM packages", 1, std::chrono::seconds(2)));
    console.process->Signal(SIGTERM);
    EXPECT_EQ(ExitCode(console.process->WaitExit(10s)), 0);
    // The stored text must equal the file's byte for byte, and from_us = 0 marks the layouts as
    // valid from the start of the session.
    EXPECT_EQ(SessionText(console.path, "SELECT json FROM layouts WHERE from_us = 0"), text);
}
