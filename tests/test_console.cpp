// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>


#include "protocol/PackageCheck.h"
#include "tests/ConsoleProcess.h"
#include "tests/LoopbackClient.h"
#include "tests/support/TestPackages.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;

namespace {

// A listening socket on every local address, as the server's own; port 0 lets the system pick.
struct ListeningSocket {
    // Close-on-exec keeps a console started by the test from inheriting this socket, which would
    // leave the port taken after the destructor has closed it here.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    explicit ListeningSocket(std::uint16_t port = 0)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 1);
    }
    ~ListeningSocket() { ::close(fd); }
    // Asks the system for the bound port, because with port 0 the constructor's argument does not
    // tell which one was picked.
    std::uint16_t Port() const
    {
        sockaddr_in addr{};
        // The length goes in as the size of the buffer and comes back as the size of the address,
        // so it must be set before the call.
        socklen_t nLen = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen);
        return ntohs(addr.sin_port);
    }
};

// Makes a condition for ReadOutUntil that holds once the output has at least nLines line feeds. A
// last line that has only partly arrived has no line feed yet and is not counted: "a\nb" is one
// line. The count is captured by value, so the condition stays valid after this function returns.
auto LineCount(std::size_t nLines)
{
    return [nLines](const std::string& out) {
        std::size_t n = 0;
        for (char c : out)
            n += c == '\n';
        return n >= nLines;
    };
}

// `tolvane --console` serving a free port, with one client connected to it.
struct ConsoleSession {
    std::unique_ptr<ConsoleProcess> process;
    std::unique_ptr<LoopbackClient> client;
    std::uint16_t port = 0;
    // These and errorOutput are read when Start launches the console, so a test sets them before
    // calling it.
    std::vector<std::string> extraArgs;  // after the port
    ConsoleProcess::ErrorOutput errorOutput = ConsoleProcess::ErrorOutput::OwnFile;

    // `portText` turns the chosen port into the option's text. Another program may take the
    // port between the choice and the bind; then a new port is tried.
    bool Start(const std::function<std::string(std::uint16_t)>& portText =
                   [](std::uint16_t p) { return std::to_string(p); })
    {
        // Each try takes a new port and replaces the process of the try before. When all five
        // fail, the last process is still there, so callers can print its error output.
        for (int nAttempt = 0; nAttempt < 5; ++nAttempt) {
            port = FreePort();
            std::vector<std::string> args{"--console", "--port", portText(port)};
            args.insert(args.end(), extraArgs.begin(), extraArgs.end());
            process = std::make_unique<ConsoleProcess>(args, std::vector<std::string>{},
                                                       errorOutput);
            if (Connect())
                return true;
        }
        return false;
    }

    bool Connect()
    {
        // The wait ends when the connection stands or when the console has exited, so a failed
        // start does not take the full 10 seconds. The test after it tells the two apart. It also
        // turns down a connection made to another program that holds the port, since the console
        // will have ended by then.
        return ConsoleProcess::WaitFor(
            [this] {
                // Every try uses a new client, so a socket whose connection was refused is not
                // used again.
                client = std::make_unique<LoopbackClient>();
                return client->Connect(port) || process->Exited();
            },
            10s) && !process->Exited();
    }

    // Stops the console as a terminal's Ctrl+C or a service manager does. With a client
    // connected the worker's last wait may run its full 5 seconds.
    int Stop(int nSignal = SIGTERM)
    {
        process->Signal(nSignal);
        // The 8 seconds leave room above the worker's last wait of 5, so a slow but proper stop
        // does not count as a hang.
        return ExitCode(process->WaitExit(8s));
    }
};

// Whether `line` is `pattern` with each '#' standing for one or more digits.
bool LineMatches(const std::string& line, const std::string& pattern)
{
    // Walks the line once, without going back. A '#' takes every digit it can, so "Interval: #ms"
    // matches "Interval: 12ms", but a digit in the pattern right after a '#' could never match.
    std::size_t i = 0;
    for (char p : pattern) {
        if (p != '#') {
            if (i >= line.size() || line[i++] != p)
                return false;
            continue;
        }
        const std::size_t nStart = i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9')
            ++i;
        // No digit was taken, and a '#' needs at least one: "Interval: ms" does not match.
        if (i == nStart)
            return false;
    }
    // The pattern has to use up the whole line; text left over at its end is a mismatch.
    return i == line.size();
}

void ExpectLines(const std::string& text, const std::vector<std::string>& patterns)
{
    const std::vector<std::string> lines = SplitLines(text);
    // Stops here on different counts, since the loop indexes both lists by the same position. It
    // ends this helper only, and the calling test goes on.
    ASSERT_EQ(lines.size(), patterns.size()) << text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(LineMatches(lines[i], patterns[i])) << lines[i] << " vs " << patterns[i];
}

// One package and the exact line it must print. That line starts with the Index, so the cases have
// to be sent in their order, as the first packages of a connection.
struct RowCase {
    const char* pszName;
    std::vector<unsigned char> package;
    std::string expectedRow;
};

// The "<XX>" groups of CountingData(n).
std::string CountingGroups(std::size_t n)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string groups;
    // The value shown is the low byte of the position, so the groups start over after 256:
    // position 26 gives <1A>, 255 gives <FF> and 256 gives <00>.
    for (std::size_t i = 0; i < n; ++i)
        groups += {'<', kHex[(i & 0xFF) >> 4], kHex[i & 0x0F], '>'};
    return groups;
}

// The long rows make a receive of these packages one whose rows are made before the run's
// lock; they must read as those made under it.
std::vector<RowCase> RowCases()
{
    // The third cell is the length of the whole package, 24 bytes of header plus the data: 1000
    // data bytes give 1024. The 1200-byte case keeps its true lengths, 1224 and 1200, though its
    // groups stop at 1000. The literal "a\tb\x01" "c" is in two pieces because a hex escape takes
    // all hex digits that follow, and the c would become part of it.
    return {
        {"1000 data bytes, all shown", MakePackage(9, "Big\t1", 1, 1, CountingData(1000)),
         "1\t9\t1024\tBig\\t1\t1\t1\t1000\t" + CountingGroups(1000)},
        {"1200 data bytes, 1000 shown", MakePackage(8, "Big2", 3, 2, CountingData(1200)),
         "2\t8\t1224\tBig2\t3\t2\t1200\t" + CountingGroups(1000) + "..."},
        {"data bytes", MakePackage(1, "Pump1", 2, 1, {0x00, 0x0A, 0xFF}),
         "3\t1\t27\tPump1\t2\t1\t3\t<00><0A><FF>"},
        {"Latin-1 tag, no data", MakePackage(7, "caf\xE9", 0, 0, {}),
         "4\t7\t24\tcaf\xC3\xA9\t0\t0\t0\t"},
        {"tab and control byte in tag, largest fields",
         MakePackage(65535, "a\tb\x01" "c", 65535, 65535, {0x41}),
         "5\t65535\t25\ta\\tb\\x01c\t65535\t65535\t1\t<41>"},
        {"backslash, DEL and C1 byte in tag", MakePackage(2, "x\\y\x7F\x85", 1, 1, {}),
         "6\t2\t24\tx\\\\y\\x7F\\x85\t1\t1\t0\t"},
        {"line breaks in tag", MakePackage(3, "L\nR\r", 1, 1, {0x0D, 0x0A}),
         "7\t3\t26\tL\\nR\\r\t1\t1\t2\t<0D><0A>"},
        {"16-byte tag shows 15", MakePackage(4, "ABCDEFGHIJKLMNOP", 9, 8, {}),
         "8\t4\t24\tABCDEFGHIJKLMNO\t9\t8\t0\t"},
    };
}

}  // namespace

TEST(ConsoleMode, PrintsOneLinePerPackageAndTheDialogTexts)
{
    ConsoleSession session;
    ASSERT_TRUE(session.Start()) << session.process->Err();
    const std::vector<RowCase> cases = RowCases();
    std::vector<unsigned char> bytes;
    for (const RowCase& c : cases)
        bytes.insert(bytes.end(), c.package.begin(), c.package.end());
    // All packages go out in one send, so the console has to find their borders itself by the
    // lengths in the headers.
    ASSERT_TRUE(session.client->Send(bytes));

    ASSERT_TRUE(session.process->ReadOutUntil(LineCount(cases.size()), 10s))
        << session.process->Out();
    const std::vector<std::string> lines = session.process->OutLines();
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].pszName);
        EXPECT_EQ(lines[i], cases[i].expectedRow);
    }

    // The client leaves before the stop, so its closing lines come ahead of "Server is exiting."
    // in the expected order below.
    session.client->Close();
    ASSERT_TRUE(session.process->WaitErrContains("Status: Disconnected.", 10s));
    EXPECT_EQ(session.Stop(), 0);
    EXPECT_TRUE(session.process->ReadOutToEnd(1s));
    // Counted again at the end of the output: no extra row may have come out during the stop.
    EXPECT_EQ(session.process->OutLines().size(), cases.size());
    std::vector<std::string> expectedErr{"Status: Server Started up.",
                                         "Listening on 0.0.0.0:" + std::to_string(session.port),
                                         "Status: Client connected from 127.0.0.1:#",
                                         "Client # connected: 127.0.0.1:#"};
    // One interval line for each package, and none of them after the client's leaving line.
    expectedErr.insert(expectedErr.end(), cases.size(), "Interval: #ms");
    expectedErr.insert(expectedErr.end(),
                       {"Client # left: " + std::to_string(cases.size()) + " packages, " +
                            std::to_string(bytes.size()) + " bytes",
                        "Status: Disconnected.", "Status: Server is exiting.",
                        "Status: Server Shut down."});
    ExpectLines(session.process->Err(), expectedErr);
}

// The parameter is the number of data bytes in each package.
class OneFileForBothStreams : public testing::TestWithParam<std::size_t> {};

// Small rows go on as lines, long ones in sets made before the run's lock.
INSTANTIATE_TEST_SUITE_P(DataBytes, OneFileForBothStreams, testing::Values(1, 600));

// Both streams into one pipe, as in one terminal: every row comes right after its interval
// line, and the status lines stand where they were set, in a flood of batched lines too.
TEST_P(OneFileForBothStreams, KeepsTheirLinesInOrder)
{
    constexpr std::size_t kPackages = 3000;
    ConsoleSession session;
    // With both streams in one pipe, the status lines are found in Out(), and the final comparison
    // reads them from there.
    session.errorOutput = ConsoleProcess::ErrorOutput::WithOutput;
    ASSERT_TRUE(session.Start());
    const std::vector<unsigned char> package =
        MakePackage(1, "P", 0, 0, std::vector<unsigned char>(GetParam(), 0x0F));
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < kPackages; ++i)
        bytes.insert(bytes.end(), package.begin(), package.end());
    ASSERT_TRUE(session.client->Send(bytes));
    session.client->Close();
    // The connection's end is reported after its rows, so seeing this text means that the rows
    // before it have been read too.
    ASSERT_TRUE(session.process->ReadOutUntil(
        [](const std::string& out) { return out.find("Status: Disconnected.") != std::string::npos; },
        10s));
    EXPECT_EQ(session.Stop(), 0);
    EXPECT_TRUE(session.process->ReadOutToEnd(1s));
    std::vector<std::string> expected{"Status: Server Started up.",
                                      "Listening on 0.0.0.0:" + std::to_string(session.port),
                                      "Status: Client connected from 127.0.0.1:#",
                                      "Client # connected: 127.0.0.1:#"};
    // What follows the Index is the same in every row: type 1, the package length (25 or 624), tag
    // P, two zeros and the data length. The row patterns contain no '#', so they are compared
    // character by character.
    std::string tail = "\t1\t" + std::to_string(package.size()) + "\tP\t0\t0\t" +
                       std::to_string(GetParam()) + "\t";
    for (std::size_t i = 0; i < GetParam(); ++i)
        tail += "<0F>";
    for (std::size_t i = 1; i <= kPackages; ++i) {
        expected.push_back("Interval: #ms");
        expected.push_back(std::to_string(i) + tail);
    }
    // The same number 3000 times: every package after the first is a repeat.
    expected.insert(expected.end(), {"Client # left: 3000 packages, " + std::to_string(bytes.size()) +
                                         " bytes; 0 missing, 2999 repeated",
                                     "Status: Disconnected.", "Status: Server is exiting.",
                                     "Status: Server Shut down."});
    ExpectLines(session.process->Out(), expected);
}

struct StopCase {
    const char* pszName;
    int nSignal;
    // Turns the chosen port into the text given to --port, which lets a case pass a number above
    // 65535.
    std::function<std::string(std::uint16_t)> portText;
};

// GoogleTest finds this function through the type's namespace and prints the case's name in its
// messages. Without it, the parameter would be shown as raw bytes.
void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.pszName;
}

class ConsoleStop : public testing::TestWithParam<StopCase> {};

// Also reads the port as the dialog's field does: its low 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Signals, ConsoleStop,
    testing::Values(
        StopCase{"SIGTERM", SIGTERM, [](std::uint16_t p) { return std::to_string(p); }},
        StopCase{"SIGINT", SIGINT, [](std::uint16_t p) { return std::to_string(p + 65536); }},
        StopCase{"SIGHUP", SIGHUP, [](std::uint16_t p) { return std::to_string(p); }}),
    [](const testing::TestParamInfo<StopCase>& info) { return info.param.pszName; });

TEST_P(ConsoleStop, StopsLikeTheStopButtonWithAClientConnected)
{
    ConsoleSession session;
    ASSERT_TRUE(session.Start(GetParam().portText)) << session.process->Err();
    ASSERT_TRUE(session.client->Send(MakePackage(1, "before", 1, 1, {0x01})));
    // The row is awaited before the signal, so the stop meets a console that is already serving
    // its client.
    ASSERT_TRUE(session.process->ReadOutUntil(LineCount(1), 10s));

    EXPECT_EQ(session.Stop(GetParam().nSignal), 0) << session.process->Err();
    EXPECT_TRUE(session.client->WaitClosed(1s));
    const std::string err = session.process->Err();
    // A text above 65535 still listens on its low 16 bits, and says so first.
    const std::string portText = GetParam().portText(session.port);
    // The SIGINT case adds 65536 to the port: 5020 would be given as 70556, whose low 16 bits are
    // 5020 again. The other cases give the port itself and must cause no warning.
    if (portText == std::to_string(session.port))
        EXPECT_EQ(err.find("warning"), std::string::npos) << err;
    else
        EXPECT_TRUE(err.starts_with("tolvane: warning: --port '" + portText + "' is port " +
                                    std::to_string(session.port) + " "))
            << err;
    const std::size_t nExiting = err.find("Status: Server is exiting.\n");
    ASSERT_NE(nExiting, std::string::npos) << err;
    // The search starts at the exiting line, so the disconnect has to come after it: here the stop
    // ends the connection, not the client.
    EXPECT_NE(err.find("Status: Disconnected.\n", nExiting), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("Status: Server Shut down.\n")) << err;
    EXPECT_EQ(session.process->ReadFile("Error.log"), "");
}

TEST(ConsoleMode, PortInUseFailsWithTheBindMessage)
{
    // Holds the port until the test ends, so the console's bind must fail however long its start
    // takes.
    ListeningSocket taken;
    ConsoleProcess process({"--console", "--port", std::to_string(taken.Port())});
    EXPECT_EQ(ExitCode(process.WaitExit(10s)), 1);
    const std::string err = process.Err();
    EXPECT_NE(err.find("bind failed!\n"), std::string::npos) << err;
    EXPECT_NE(err.find("bind failed: Address already in use\ntolvane: the server cannot listen on port " +
                       std::to_string(taken.Port()) + "\n"),
              std::string::npos)
        << err;
    EXPECT_NE(process.ReadFile("Error.log").find("Address already in use"), std::string::npos);
}

TEST(ConsoleMode, SlowReaderLosesNoRows)
{
    constexpr int kPackages = 3000;
    ConsoleSession session;
    ASSERT_TRUE(session.Start()) << session.process->Err();
    std::vector<unsigned char> data(100);
    std::string dataText;
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The cast keeps the low byte, so the values run through the byte range in steps of 7:
        // position 36 gives 252 and position 37 gives 259 - 256 = 3.
        data[i] = static_cast<unsigned char>(i * 7);
        // Four characters of one group and the ending zero.
        char szGroup[5];
        std::snprintf(szGroup, sizeof szGroup, "<%02X>", data[i]);
        dataText += szGroup;
    }
    // Sends from a thread of its own because a send may block while the console waits for room in
    // its output, and that room comes from the reading below.
    std::thread sender([&] {
        for (int i = 1; i <= kPackages; ++i)
            session.client->Send(MakePackage(static_cast<std::uint16_t>(i), "slow", 0, 0, data));
    });

    // Far more than the writer's queue and the pipe hold, so the worker must wait for room.
    const bool bAll = session.process->ReadOutUntil(LineCount(kPackages), 60s, 4096, 1ms);
    sender.join();
    ASSERT_TRUE(bAll) << session.process->OutLines().size() << " rows";
    const std::vector<std::string> lines = session.process->OutLines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kPackages));
    for (int i = 1; i <= kPackages; ++i) {
        const std::string n = std::to_string(i);
        // The type equals the Index in every package, so a lost, doubled or swapped row shows at
        // once. The length is 24 + 100 = 124.
        ASSERT_EQ(lines[i - 1], n + "\t" + n + "\t124\tslow\t0\t0\t100\t" + dataText);
    }
    session.client->Close();
    ASSERT_TRUE(session.process->WaitErrContains("Status: Disconnected.", 10s));
    EXPECT_EQ(session.Stop(), 0);
}

// Clients whose long rows several workers make at once: each row whole, the Index counting
// up over them all, and each client's packages in the order sent.
TEST(ConsoleMode, ManyClientsLongRowsComeWholeInIndexOrder)
{
    constexpr int kClients = 8;
    constexpr int kPackages = 300;
    constexpr std::size_t kData = 600;
    ConsoleSession session;
    session.extraArgs = {"--workers", "4"};
    ASSERT_TRUE(session.Start()) << session.process->Err();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    // From here on session.client is empty; the first connection is used and closed as clients[0].
    clients.push_back(std::move(session.client));
    for (int c = 1; c < kClients; ++c) {
        clients.push_back(std::make_unique<LoopbackClient>());
        ASSERT_TRUE(clients.back()->Connect(session.port));
    }
    // Each accept starts the Index again: every client is in before the first package.
    ASSERT_TRUE(ConsoleProcess::WaitFor(
        [&] {
            // Counts the connect lines in everything written so far, and does so again on each try
            // until there are eight.
            const std::vector<std::string> errLines = SplitLines(session.process->Err());
            return std::count_if(errLines.begin(), errLines.end(), [](const std::string& line) {
                       return line.starts_with("Status: Client connected from");
                   }) == kClients;
        },
        10s))
        << session.process->Err();
    // Makes the data tell whose package it is and which one: all bytes hold the client's number,
    // except the first two, which hold the package's number with the low byte first. Package 299
    // of client 3 begins 2B 01 and goes on with 03.
    const auto data = [](int nClient, int nPackage) {
        std::vector<unsigned char> data(kData, static_cast<unsigned char>(nClient));
        data[0] = static_cast<unsigned char>(nPackage);
        data[1] = static_cast<unsigned char>(nPackage >> 8);
        return data;
    };
    std::vector<std::thread> senders;
    for (int c = 0; c < kClients; ++c) {
        // The client's number is captured by value because the loop variable changes while the
        // threads run. The list of clients is shared by reference and is not altered until they
        // have been joined.
        senders.emplace_back([&, c] {
            std::vector<unsigned char> bytes;
            for (int i = 0; i < kPackages; ++i) {
                const auto package = MakePackage(static_cast<std::uint16_t>(c), "many", 0, 0, data(c, i));
                bytes.insert(bytes.end(), package.begin(), package.end());
            }
            clients[c]->Send(bytes);
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    // 8 clients with 300 packages each make 2400 rows.
    constexpr std::size_t kRows = std::size_t{kClients} * kPackages;
    ASSERT_TRUE(session.process->ReadOutUntil(LineCount(kRows), 30s))
        << session.process->OutLines().size() << " rows";
    const std::vector<std::string> lines = session.process->OutLines();
    ASSERT_EQ(lines.size(), kRows);
    // For each client, the number of the package expected next. Rows of different clients may mix
    // freely, but each client's own must come in this order.
    std::vector<int> nextPackage(kClients, 0);
    for (std::size_t i = 0; i < kRows; ++i) {
        const std::string prefix = std::to_string(i + 1) + "\t";
        ASSERT_TRUE(lines[i].starts_with(prefix)) << lines[i].substr(0, 40);
        // The type cell carries the client's number; stoi stops at the tab after it. The range is
        // checked next because the number is used as an index.
        const int c = std::stoi(lines[i].substr(prefix.size()));
        ASSERT_TRUE(c >= 0 && c < kClients) << lines[i].substr(0, 40);
        std::string groups;
        for (unsigned char byte : data(c, nextPackage[c]++)) {
            char szGroup[5];
            std::snprintf(szGroup, sizeof szGroup, "<%02X>", byte);
            groups += szGroup;
        }
        // The whole row is compared, so a piece of another worker's row inside it would show. The
        // length is 24 + 600 = 624.
        ASSERT_EQ(lines[i], prefix + std::to_string(c) + "\t624\tmany\t0\t0\t600\t" + groups) << i;
    }
    for (auto& client : clients)
        client->Close();
    ASSERT_TRUE(session.process->WaitErrContains("Status: Disconnected.", 10s));
    EXPECT_EQ(session.Stop(), 0);
    const std::vector<std::string> errLines = SplitLines(session.process->Err());
    // Interval lines are counted over all clients together: one for each of the 2400 rows.
    EXPECT_EQ(std::count_if(errLines.begin(), errLines.end(),
                            [](const std::string& line) { return LineMatches(line, "Interval: #ms"); }),
              static_cast<std::ptrdiff_t>(kRows));
}

TEST(ConsoleMode, ClosedOutputEndsTheProgramWithAnError)
{
    ConsoleSession session;
    ASSERT_TRUE(session.Start()) << session.process->Err();
    ASSERT_TRUE(session.client->Send(MakePackage(1, "one", 1, 1, {})));
    // The first row proves that the output worked before it is closed.
    ASSERT_TRUE(session.process->ReadOutUntil(LineCount(1), 10s));
    session.process->CloseOutput();
    // The closed pipe is noticed when something is written to it, so a second package is needed to
    // bring the error about.
    ASSERT_TRUE(session.client->Send(MakePackage(1, "two", 1, 1, {})));

    EXPECT_EQ(ExitCode(session.process->WaitExit(10s)), 1) << session.process->Err();
    const std::string err = session.process->Err();
    // The server still shuts down in its usual order, and the reason for the exit code is the last
    // line.
    EXPECT_TRUE(err.ends_with("Status: Server Shut down.\ntolvane: standard output: Broken pipe\n"))
        << err;
}

// A client that leaves half a package behind: its bytes are told in hex, cut after 32.
TEST(ConsoleClients, LinesTellEachConnectionAndItsUnfinishedBytes)
{
    ConsoleSession session;
    ASSERT_TRUE(session.Start()) << session.process->Err();
    std::vector<unsigned char> bytes = MakePackage(1, "one", 1, 1, {0xAB});
    // The header announces 40 bytes, but there are 34: 24 of header and 10 of data. The console
    // goes on waiting for the other 6 until the client leaves.
    const std::vector<unsigned char> half = MakePackage(2, "half", 1, 1, CountingData(10), 40);
    bytes.insert(bytes.end(), half.begin(), half.end());
    ASSERT_TRUE(session.client->Send(bytes));
    ASSERT_TRUE(session.process->ReadOutUntil(LineCount(1), 10s));
    // The port is asked for while the socket is open, because a closed one has no local address
    // any more.
    const std::uint16_t nClientPort = session.client->LocalPort();
    session.client->Close();
    ASSERT_TRUE(session.process->WaitErrContains("Status: Disconnected.", 10s));
    LoopbackClient second(session.port);
    ASSERT_TRUE(second.Send(MakePackage(1, "two", 1, 1, {})));
    second.Close();
    ASSERT_TRUE(session.process->WaitErrContains(" left: 1 packages, 24 bytes", 10s));
    EXPECT_EQ(session.Stop(), 0);

    std::vector<std::string> clientLines;
    for (const std::string& line : SplitLines(session.process->Err())) {
        // Status lines that mention a client start with "Status: " and are left out by this test.
        if (line.starts_with("Client "))
            clientLines.push_back(line);
    }
    ASSERT_EQ(clientLines.size(), 4u) << session.process->Err();
    // "Client " is 7 characters long, so the number runs from position 7 to the next space: in
    // "Client 12 connected" that space is at 9, and two characters are taken.
    const std::string n = clientLines[0].substr(7, clientLines[0].find(' ', 7) - 7);
    // The second connection gets the number right after the first.
    const std::string next = std::to_string(std::stoull(n) + 1);
    EXPECT_EQ(clientLines[0], "Client " + n + " connected: 127.0.0.1:" + std::to_string(nClientPort));
    // 25 bytes of the whole package and 34 of the other make 59. The 32 bytes shown are its 24
    // header bytes, with the announced length 40 as 28 00, and 8 of its data bytes; the dots stand
    // for the last two.
    EXPECT_EQ(clientLines[1],
              "Client " + n + " left: 1 packages, 59 bytes; 34 unfinished bytes: "
              "02 00 68 61 6C 66 00 00 00 00 00 00 00 00 00 00 00 00 01 00 01 00 28 00 "
              "00 01 02 03 04 05 06 07 ...");
    EXPECT_TRUE(clientLines[2].starts_with("Client " + next + " connected: 127.0.0.1:"));
    EXPECT_EQ(clientLines[3], "Client " + next + " left: 1 packages, 24 bytes");
}

// The rules file turns answering on, and every package is answered as it says.
TEST(ConsoleAnswers, ResponsesFileAnswersByItsRules)
{
    const TempDir dir("tolvane-rules");
    ASSERT_FALSE(dir.Path().empty());
    const std::string path = (dir / "rules.json").string();
    {
        std::FILE* pFile = std::fopen(path.c_str(), "w");
        ASSERT_NE(pFile, nullptr);
        // The order of the rules matters: a package tagged echo fits both, and the first one
        // answers it. The second has no condition and takes the rest.
        std::fputs(R"({"rules": [{"when": {"tag": "echo"}, "reply": "echo"},
                                 {"when": {}, "reply": {"hex": "06"}}]})", pFile);
        // Closing the file writes out what is still buffered, so it has to happen before the
        // console starts and reads the rules.
        std::fclose(pFile);
    }
    ConsoleSession session;
    session.extraArgs = {"--responses", path};
    ASSERT_TRUE(session.Start()) << session.process->Err();
    const std::vector<unsigned char> echo = MakePackage(4, "echo", 1, 1, {1, 2});
    ASSERT_TRUE(session.client->Send(echo));
    EXPECT_EQ(session.client->Read(echo.size(), 10s), echo);
    ASSERT_TRUE(session.client->Send(MakePackage(4, "other", 1, 1, {})));
    EXPECT_EQ(session.client->Read(1, 10s), std::vector<unsigned char>{0x06});
    session.client->Close();
    EXPECT_EQ(session.Stop(), 0);

    {
        std::FILE* pFile = std::fopen(path.c_str(), "w");
        ASSERT_NE(pFile, nullptr);
        // Writes over the same file; the first console has ended by now. The message expected
        // below names the faulty place by its path inside the JSON text.
        std::fputs("{\"rules\": [{\"reply\": \"ecco\"}]}", pFile);
        std::fclose(pFile);
    }
    ConsoleProcess bad({"--console", "--port", "0", "--responses", path});
    EXPECT_EQ(ExitCode(bad.WaitExit(10s)), 2);
    EXPECT_EQ(bad.Err(), "tolvane: " + path + ": /rules/0/reply: unknown reply \"ecco\"\n");
}

// --layouts: jsonl rows carry the values; --write-dissector writes the dissector and exits,
// without a display; a bad layouts file ends the start in one line.
TEST(ConsoleValues, LayoutsGiveJsonlValuesAndTheDissector)
{
    const TempDir dir("tolvane-layouts");
    ASSERT_FALSE(dir.Path().empty());
    const std::string path = (dir / "layouts.json").string();
    const std::string bad = (dir / "bad.json").string();
    // Writes both files in one loop: the first is a valid set of layouts, the second uses a field
    // name that is refused.
    for (const auto& [file, text] :
         {std::pair{path, R"({"layouts": [{"when": {"tag": "pump"}, "fields": [
              {"name": "temp", "at": 0, "as": "i16le", "scale": 0.1, "unit": "C"},
              {"name": "state", "at": 2, "as": "u8", "names": {"0": "off", "1": "on"}},
              {"name": "serial", "at": 3, "as": "text:4"}]}]})"},
          std::pair{bad, R"({"layouts": [{"fields": [{"name": "tag", "at": 0, "as": "u8"}]}]})"}}) {
        std::FILE* pFile = std::fopen(file.c_str(), "w");
        ASSERT_NE(pFile, nullptr);
        std::fputs(text, pFile);
        std::fclose(pFile);
    }
    ConsoleSession session;
    session.extraArgs = {"--format", "jsonl", "--layouts", path};
    ASSERT_TRUE(session.Start()) << session.process->Err();
    // The first two bytes are a little-endian number: D7 00 is 215, and scaled by 0.1 it reads
    // 21.5. The byte 01 is named "on", and the four characters from offset 3 are the serial.
    ASSERT_TRUE(session.client->Send(MakePackage(3, "pump", 1, 1, {0xD7, 0x00, 0x01, 'A', 'B', '1', '2'})));
    ASSERT_TRUE(session.client->Send(MakePackage(3, "valve", 1, 1, {0xD7})));
    ASSERT_TRUE(session.process->ReadOutUntil(LineCount(2), 10s));
    const std::vector<std::string> lines = session.process->OutLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(R"(,"values":{"temp":21.5,"state":"on","serial":"AB12"}})")) << lines[0];
    // The tag valve fits no layout, so its row has no "values" key at all, not even an empty one.
    EXPECT_EQ(lines[1].find("values"), std::string::npos) << lines[1];
    session.client->Close();
    EXPECT_EQ(session.Stop(), 0);

    const std::string out = (dir / "out.lua").string();
    ConsoleProcess write({"--layouts", path, "--write-dissector", out});
    EXPECT_EQ(ExitCode(write.WaitExit(10s)), 0) << write.Err();
    std::ifstream lua(out);
    // The extra parentheses around the first argument are needed: without them this line would
    // declare a function instead of reading the file into a string.
    const std::string text((std::istreambuf_iterator<char>(lua)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(R"(ProtoField.double("tolvane.value.temp", "temp"))"), std::string::npos);
    EXPECT_NE(text.find(R"(local proto = Proto("tolvane", "Tolvane package"))"), std::string::npos);

    // The file is refused before any serving starts: exit code 2 and one line that names the file,
    // the place in it and the reason.
    ConsoleProcess refused({"--console", "--port", "0", "--layouts", bad});
    EXPECT_EQ(ExitCode(refused.WaitExit(10s)), 2);
    EXPECT_EQ(refused.Err(), "tolvane: " + bad +
                                 ": /layouts/0/fields/0/name: \"tag\" is a word of the History filter; "
                                 "choose another name\n");
}

TEST(ConsoleCommandLine, OptionsAndTheirErrors)
{
    struct Case {
        std::vector<std::string> args;
        int nExitCode;
        std::vector<std::string> outParts;
        std::vector<std::string> errParts;
    };
    // Errors in the command line give exit code 2. A word that is itself an option is not taken as
    // a value, so "--port --response" reports the missing value. Format names are matched by case:
    // TSV is refused where tsv is accepted.
    const Case cases[] = {
        {{"--bogus"}, 2, {}, {"unknown option '--bogus'", "--help"}},
        {{"--console", "-x"}, 2, {}, {"unknown option '-x'"}},
        {{"--console", "--port"}, 2, {}, {"--port needs a value"}},
        {{"--console", "--port", "--response"}, 2, {}, {"--port needs a value"}},
        {{"--port", "5020", "--format", "csv"}, 2, {}, {"--format is used only with --console"}},
        {{"--format", "csv"}, 2, {}, {"only with --console"}},
        {{"--console", "--start"}, 2, {}, {"'--start' is an option of the window"}},
        {{"--console", "--format", "xml"}, 2, {}, {"tsv, csv or jsonl", "'xml'"}},
        {{"--console", "--format=TSV"}, 2, {}, {"'TSV'"}},
        {{"--console", "--format"}, 2, {}, {"--format needs a value"}},
        {{"--console", "--responses", "/no/such/rules.json"}, 2, {},
         {"tolvane: /no/such/rules.json: cannot be read: No such file or directory\n"}},
        {{"--responses=/no/such/rules.json"}, 2, {}, {"/no/such/rules.json: cannot be read"}},
        {{"--console", "-style", "fusion"}, 2, {}, {"'-style' is an option of the window"}},
        {{"-style"}, 2, {}, {"-style needs a value"}},
        {{"-bogus"}, 2, {}, {"unknown option '-bogus'"}},
        // The window toolkit's options, with and without values, in their spellings.
        {{"-style", "fusion", "-reverse", "-platform", "offscreen", "-geometry", "10x10",
          "--stylesheet=a.qss", "-qwindowgeometry", "9x9+0+0", "--display", ":0", "--version"},
         0, {"tolvane " TOLVANE_PROJECT_VERSION}, {}},
        {{"extra"}, 2, {}, {"unexpected argument 'extra'"}},
        {{"--version"}, 0, {"tolvane " TOLVANE_PROJECT_VERSION}, {}},
        {{"--help"},
         0,
         {"--console", "--port N", "--response", "--format", "jsonl", "--help", "--version",
          "502", "--responses FILE", "connection_package"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        ConsoleProcess process(c.args);
        // The output is read to its end before the exit is awaited, so a long text such as the
        // help cannot fill the pipe and hold the process.
        EXPECT_TRUE(process.ReadOutToEnd(10s));
        EXPECT_EQ(ExitCode(process.WaitExit(10s)), c.nExitCode);
        // Only parts of the texts are compared, so their wording can change around these words
        // without breaking the test.
        for (const std::string& part : c.outParts)
            EXPECT_NE(process.Out().find(part), std::string::npos) << process.Out();
        for (const std::string& part : c.errParts)
            EXPECT_NE(process.Err().find(part), std::string::npos) << process.Err();
        // On an error nothing may go to standard output, where a reader expects rows.
        if (c.nExitCode != 0) {
            EXPECT_EQ(process.Out(), "");
        }
    }
}

namespace {

using Cells = std::vector<std::string>;

// The rest of the line that starts with `start` in `text`; empty when there is none.
std::string LineAfter(const std::string& text, const std::string& start)
{
    // The first fitting line counts, and later ones are ignored. A line that consists of just the
    // start also gives an empty string, the same result as no line at all.
    for (const std::string& line : SplitLines(text)) {
        if (line.starts_with(start))
            return line.substr(start.size());
    }
    return "";
}

// "2026-12-21T11:28:54.123+01:00".
bool IsIsoTime(const std::string& text)
{
    // A '#' takes a run of digits of any length, so the size of 29 is what fixes their total: 23
    // characters for date and time with milliseconds and 6 for the offset. The two patterns differ
    // in the sign of the offset.
    return text.size() == 29 && (LineMatches(text, "#-#-#T#:#:#.#+#:#") ||
                                 LineMatches(text, "#-#-#T#:#:#.#-#:#"));
}

// UTF-8 of one code point below U+0800, as the \xNN escapes of the console name them.
std::string Utf8Of(unsigned nCode)
{
    if (nCode < 0x80)
        return std::string(1, static_cast<char>(nCode));
    // The upper bits go into the first byte and the low six into the second: E9 gives C3 A9. The
    // two-byte form ends at 7FF, which is why larger code points are not allowed here.
    return {static_cast<char>(0xC0 | (nCode >> 6)), static_cast<char>(0x80 | (nCode & 0x3F))};
}

// A tsv line's cells with the console's escapes undone.
Cells TsvCells(const std::string& line)
{
    // Starts with one empty cell, so a line with n tabs gives n + 1 cells, and a tab at the end
    // leaves an empty last cell, as in the rows without data.
    Cells cells(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\t') {
            cells.emplace_back();
        } else if (line[i] != '\\' || i + 1 >= line.size()) {
            // Ordinary characters are copied, and so is a backslash at the very end of the line,
            // which has nothing after it to undo.
            cells.back() += line[i];
        } else if (const char c = line[++i]; c == 'x') {
            // Reads the two hex digits after the x. The index stands on the x, so it is moved on
            // by two here and the loop's own step goes past the last digit.
            const auto nCode = std::stoul(line.substr(i + 1, 2), nullptr, 16);
            cells.back() += Utf8Of(static_cast<unsigned>(nCode));
            i += 2;
        } else {
            // Any other escaped character stands for itself, which turns a doubled backslash back
            // into one.
            cells.back() += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        }
    }
    return cells;
}

// RFC 4180: the complete records of `text`, each ended by CRLF.
std::vector<Cells> CsvRecords(const std::string& text)
{
    std::vector<Cells> records;
    Cells record(1);
    bool bQuoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A doubled quote inside a quoted cell is one quote of text. This has to be tested before
        // the single quote below, which would otherwise end the cell.
        if (bQuoted && c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
            record.back() += '"';
            ++i;
        } else if (c == '"' && (bQuoted || record.back().empty())) {
            // A quote opens a quoted cell only when the cell is still empty, and inside one it
            // closes it.
            bQuoted = !bQuoted;
        } else if (!bQuoted && c == ',') {
            record.emplace_back();
        } else if (!bQuoted && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // A record is added when its CRLF is seen outside quotes. One that has only partly
            // arrived is left out, so the text can be parsed again as more comes in.
            records.push_back(record);
            record = Cells(1);
            ++i;
        } else {
            // Commas and line breaks inside quotes end up here as text: a quoted a,b followed by
            // CRLF and c stays one cell.
            record.back() += c;
        }
    }
    return records;
}

// "<00><0A>" for "000A".
std::string GroupedHex(const std::string& hex)
{
    std::string grouped;
    // Takes the digits in pairs; a single digit left at the end would be dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        grouped += "<" + hex.substr(i, 2) + ">";
    return grouped;
}

Cells JsonCells(const std::string& line)
{
    // The ordered type keeps the keys as the line has them. The plain json type would sort them,
    // and the check of their order below would be lost.
    const nlohmann::ordered_json row = nlohmann::ordered_json::parse(line);
    Cells keys;
    for (const auto& item : row.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (Cells{"index", "type", "total_length", "tag", "total", "current",
                           "data_length", "data", "data_kept", "sender", "time", "connection",
                           "connection_package", "check", "missing"}));
    // Two hex digits for each kept byte.
    EXPECT_EQ(row["data_kept"].get<std::size_t>() * 2, row["data"].get<std::string>().size());
    Cells cells;
    // The cells are collected in the order of the tsv columns, followed by the ones tsv does not
    // have, so a caller can compare the first eight directly.
    for (const char* pszKey : {"index", "type", "total_length"}) {
        EXPECT_TRUE(row[pszKey].is_number_integer()) << pszKey;
        cells.push_back(std::to_string(row[pszKey].get<int>()));
    }
    cells.push_back(row["tag"].get<std::string>());
    for (const char* pszKey : {"total", "current", "data_length"}) {
        EXPECT_TRUE(row[pszKey].is_number_integer()) << pszKey;
        cells.push_back(std::to_string(row[pszKey].get<int>()));
    }
    // The data cell says "..." after the groups of a package cut to its kept data.
    const bool bCut = row["data_kept"].get<int>() < row["data_length"].get<int>();
    cells.push_back(GroupedHex(row["data"].get<std::string>()) + (bCut ? "..." : ""));
    cells.push_back(row["sender"].get<std::string>());
    cells.push_back(row["time"].get<std::string>());
    EXPECT_TRUE(row["connection"].is_number_unsigned());
    cells.push_back(std::to_string(row["connection"].get<std::uint64_t>()));
    EXPECT_TRUE(row["connection_package"].is_number_unsigned());
    cells.push_back(std::to_string(row["connection_package"].get<std::uint64_t>()));
    cells.push_back(row["check"].get<std::string>());
    EXPECT_TRUE(row["missing"].is_number_unsigned());
    cells.push_back(std::to_string(row["missing"].get<std::uint64_t>()));
    return cells;
}

std::vector<std::vector<unsigned char>> FormatPackages()
{
    std::vector<std::vector<unsigned char>> packages;
    for (const RowCase& c : RowCases())
        packages.push_back(c.package);
    // These two are for the csv quoting: quotes and a comma in one tag, a comma and a line break
    // in the other. With the eight row cases they make ten packages.
    packages.push_back(MakePackage(5, "say \"hi\", \"no\"", 1, 1, {0x22, 0x2C}));
    packages.push_back(MakePackage(6, "a,b\r\nc", 2, 2, {}));
    return packages;
}

// The rows a console in `format` prints for FormatPackages, each as its cells, and the
// sender the console named in its connect text.
struct FormatRun {
    std::vector<Cells> rows;
    std::string sender;
    std::string connection;  // its number, from the console's client line
};

FormatRun RunFormat(const std::string& format, std::size_t nPackages)
{
    FormatRun run;
    ConsoleSession session;
    session.extraArgs = {"--format", format};
    // This function returns a value, so the fatal ASSERT macros cannot be used in it; failures are
    // recorded and the run goes on.
    EXPECT_TRUE(session.Start()) << session.process->Err();
    if (!session.client)
        return run;
    for (const std::vector<unsigned char>& package : FormatPackages())
        EXPECT_TRUE(session.client->Send(package));
    auto parse = [&](const std::string& out) {
        // Each call gets the whole output so far, so the rows of the call before are dropped
        // first.
        run.rows.clear();
        if (format == "csv") {
            run.rows = CsvRecords(out);
        } else {
            for (const std::string& line : SplitLines(out))
                run.rows.push_back(format == "tsv" ? TsvCells(line) : JsonCells(line));
        }
        // csv prints a header record before the rows, so one more is awaited there.
        return run.rows.size() >= nPackages + (format == "csv" ? 1 : 0);
    };
    // The line end is tested first: parsing a JSON line that has only partly arrived would throw
    // an exception.
    EXPECT_TRUE(session.process->ReadOutUntil(
        [&](const std::string& out) { return out.ends_with("\n") && parse(out); }, 10s))
        << session.process->Out();
    run.sender = LineAfter(session.process->Err(), "Status: Client connected from ");
    const std::string clientLine = LineAfter(session.process->Err(), "Client ");
    // The line goes on as "3 connected: ...", and the part up to the first space is the number.
    run.connection = clientLine.substr(0, clientLine.find(' '));
    session.client->Close();
    EXPECT_TRUE(session.process->WaitErrContains("Status: Disconnected.", 10s));
    EXPECT_EQ(session.Stop(), 0);
    return run;
}

}  // namespace

TEST(ConsoleFormats, CsvAndJsonlGiveTheCellsOfTsvWithSenderAndTime)
{
    const std::size_t nPackages = FormatPackages().size();
    // The tsv run is the reference; the other formats are compared with its rows cell by cell.
    const FormatRun tsv = RunFormat("tsv", nPackages);
    ASSERT_EQ(tsv.rows.size(), nPackages);
    for (const char* pszFormat : {"csv", "jsonl"}) {
        SCOPED_TRACE(pszFormat);
        FormatRun run = RunFormat(pszFormat, nPackages);
        if (std::string_view(pszFormat) == "csv") {
            ASSERT_FALSE(run.rows.empty());
            EXPECT_EQ(run.rows.front(),
                      (Cells{"Index", "Type", "Total length of package", "Tag name",
                             "Total package", "Current package", "Length of data", "Data in hex",
                             "Sender", "Arrival time", "Connection", "Check", "Missing"}));
            // Without the header, record i belongs to package i, as in the other formats.
            run.rows.erase(run.rows.begin());
        }
        const bool bCsv = std::string_view(pszFormat) == "csv";
        // jsonl has one cell more than csv, the package's number within its connection. It stands
        // before the check, so check and missing are found by counting from the end.
        const std::size_t nCells = bCsv ? 13 : 14;
        ASSERT_EQ(run.rows.size(), nPackages);
        ASSERT_TRUE(LineMatches(run.sender, "127.0.0.1:#")) << run.sender;
        for (std::size_t i = 0; i < nPackages; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(run.rows[i].size(), nCells);
            // The first eight cells are the tsv row. Sender, time and connection follow, which
            // differ from run to run and are checked against this run's own lines.
            EXPECT_EQ(Cells(run.rows[i].begin(), run.rows[i].begin() + 8), tsv.rows[i]);
            EXPECT_EQ(run.rows[i][8], run.sender);
            EXPECT_TRUE(IsIsoTime(run.rows[i][9])) << run.rows[i][9];
            EXPECT_EQ(run.rows[i][10], run.connection);
            if (!bCsv) {
                EXPECT_EQ(run.rows[i][11], std::to_string(i + 1));
            }
            const Cells& check = run.rows[i];
            CheckResult result = CheckResult::None;
            EXPECT_TRUE(ParseCheckResult(check[nCells - 2], result)) << check[nCells - 2];
            EXPECT_EQ(check[nCells - 1], "0");
        }
    }
}

// Line readers split on U+0085, U+2028 and U+2029 as on a line feed; a tag byte 0x85 must
// not end a row's line. A package cut to its first 1000 data bytes says so.
TEST(ConsoleFormats, JsonlRowsStayOneLineAndSayHowMuchDataTheyKept)
{
    std::vector<unsigned char> longData(1200, 0x5A);
    ConsoleSession session;
    session.extraArgs = {"--format", "jsonl"};
    ASSERT_TRUE(session.Start()) << session.process->Err();
    ASSERT_TRUE(session.client->Send(MakePackage(1, "a\x85z", 1, 1, {0x85})));
    ASSERT_TRUE(session.client->Send(MakePackage(2, "long", 1, 1, longData)));
    ASSERT_TRUE(session.process->ReadOutUntil(LineCount(2), 10s)) << session.process->Out();
    const std::string out = session.process->Out();
    // C2 85 is the UTF-8 form of U+0085. It must not appear raw, but as the escape searched for
    // next, which a JSON parser turns back into the same character.
    EXPECT_EQ(out.find("\xC2\x85"), std::string::npos) << out;
    EXPECT_NE(out.find("\"tag\":\"a\\u0085z\""), std::string::npos) << out;

    const std::vector<std::string> lines = SplitLines(out);
    ASSERT_EQ(lines.size(), 2u);
    const auto first = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(first["tag"].get<std::string>(), "a\xC2\x85z");
    EXPECT_EQ(first["data_kept"], 1);
    const auto second = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(second["data_length"], 1200);
    EXPECT_EQ(second["data_kept"], 1000);
    std::string expectedHex;
    for (int i = 0; i < 1000; ++i)
        expectedHex += "5A";
    // 1000 kept bytes make 2000 hex digits, while data_length still tells the true 1200.
    EXPECT_EQ(second["data"].get<std::string>(), expectedHex);
    EXPECT_EQ(session.Stop(), 0);
}

TEST(ConsoleMode, SaysTheRealPortItListensOn)
{
    // Port 0 lets the system pick, so the printed line is the only way for a user to learn the
    // port.
    ConsoleProcess process({"--console", "--port", "0"});
    ASSERT_TRUE(process.WaitErrContains("Listening on 0.0.0.0:", 10s)) << process.Err();
    const std::vector<std::string> lines = SplitLines(process.Err());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Status: Server Started up.");
    ASSERT_TRUE(LineMatches(lines[1], "Listening on 0.0.0.0:#")) << lines[1];
    const int nPort = std::stoi(LineAfter(lines[1], "Listening on 0.0.0.0:"));
    ASSERT_GT(nPort, 0);
    ASSERT_LT(nPort, 65536);
    // Connecting to the printed number shows that it is the real port, not just a plausible one.
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(static_cast<std::uint16_t>(nPort)));
    ASSERT_TRUE(client.Send(MakePackage(1, "here", 1, 1, {})));
    EXPECT_TRUE(process.ReadOutUntil(LineCount(1), 10s));
    // The package has no data, so its row ends with the tab before an empty cell.
    EXPECT_EQ(process.OutLines().front(), "1\t1\t24\there\t1\t1\t0\t");
    process.Signal(SIGTERM);
    EXPECT_EQ(ExitCode(process.WaitExit(8s)), 0);
}

TEST(ConsoleMode, StalledOutputStillStopsAndCountsTheRowsNotWritten)
{
    constexpr int kPackages = 1500;
    ConsoleSession session;
    ASSERT_TRUE(session.Start()) << session.process->Err();
    // Each data byte prints as four characters, so 1500 rows come to about 6 MB.
    const std::vector<unsigned char> data(1000, 0xAB);  // a row of about 4 KB
    std::thread sender([&] {
        for (int i = 1; i <= kPackages; ++i) {
            const auto type = static_cast<std::uint16_t>(i);
            // Once the connection is gone a send fails, and returning here lets the thread be
            // joined.
            if (!session.client->Send(MakePackage(type, "stall", 0, 0, data)))
                return;
        }
    });
    // Nobody reads: once the pipe is full the console's writer is held in its write, and
    // the rows after it wait in its queue.
    const bool bFull =
        ConsoleProcess::WaitFor([&] { return session.process->OutPipeStalled(300ms); }, 20s);
    // The stop is tried only when the pipe has really filled; -1 stands for not tried.
    const int nExitCode = bFull ? session.Stop(SIGTERM) : -1;
    // A console that did not stop is killed before the join. Otherwise it would keep the
    // connection open, and the sender could stay blocked in its send forever.
    if (!session.process->Exited())
        session.process->Signal(SIGKILL);
    sender.join();  // its send fails once the console's end has closed the connection
    ASSERT_TRUE(bFull);
    EXPECT_EQ(nExitCode, 1) << session.process->Err();

    const std::string err = session.process->Err();
    const std::vector<std::string> errLines = SplitLines(err);
    ASSERT_FALSE(errLines.empty());
    const std::string& last = errLines.back();
    ASSERT_TRUE(err.ends_with("\n")) << err;
    // Two patterns because the text changes with the number: "1 row was" but "2 rows were".
    ASSERT_TRUE(LineMatches(last, "tolvane: standard output was not read after the stop; # rows "
                                  "were not written") ||
                LineMatches(last, "tolvane: standard output was not read after the stop; # row "
                                  "was not written"))
        << err;
    // stoul reads the digits at the start of what remains and stops at the space.
    const std::size_t nNotWritten = std::stoul(LineAfter(last, "tolvane: standard output was not "
                                                               "read after the stop; "));
    EXPECT_GT(nNotWritten, 0u);
    // What did get through is whole rows in order, perhaps followed by the start of one.
    EXPECT_TRUE(session.process->ReadOutToEnd(5s));
    const std::vector<std::string> lines = session.process->OutLines();
    ASSERT_GE(lines.size(), 2u);
    const bool bLastWhole = session.process->Out().ends_with("\n");
    // Without a line feed at the end, the last line is only the start of a row and is not counted.
    const std::size_t nWhole = bLastWhole ? lines.size() : lines.size() - 1;
    // Not an equality: a row cut in the middle may be missing from both counts, and packages the
    // console never took in are in neither.
    EXPECT_LE(nWhole + nNotWritten, static_cast<std::size_t>(kPackages));
    for (std::size_t i = 0; i < nWhole; ++i)
        ASSERT_TRUE(lines[i].starts_with(std::to_string(i + 1) + "\t")) << i;
}

TEST(WindowStart, WithoutADisplaySaysSoInOneLine)
{
    struct Case {
        const char* pszName;
        std::vector<std::string> env;
    };
    // The first case names no display at all; the second names one that nothing serves, so that
    // opening it has to fail.
    const Case cases[] = {
        {"no display named", {}},
        {"a display that cannot be opened", {"DISPLAY=:250", "QT_QPA_PLATFORM=xcb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // No arguments at all, which asks for the window.
        ConsoleProcess process({}, c.env);
        EXPECT_TRUE(process.ReadOutToEnd(10s));
        EXPECT_EQ(ExitCode(process.WaitExit(10s)), 1);
        // The whole error output is compared, so a message of the window toolkit's own beside this
        // line would fail the test.
        EXPECT_EQ(process.Err(),
                  "tolvane: the window needs a display, and none could be opened; "
                  "'tolvane --console' runs the server without one\n");
        EXPECT_EQ(process.Out(), "");
    }
}
