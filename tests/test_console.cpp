#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleProcess.h"
#include "LoopbackClient.h"

using namespace std::chrono_literals;

namespace {

// A listening socket on every local address, as the server's own; port 0 lets the system pick.
struct ListeningSocket {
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
    std::uint16_t Port() const
    {
        sockaddr_in addr{};
        socklen_t nLen = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen);
        return ntohs(addr.sin_port);
    }
};

std::uint16_t FreePort()
{
    return ListeningSocket().Port();
}

int ExitCode(int nStatus)
{
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1000 - WTERMSIG(nStatus);
}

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

    // `portText` turns the chosen port into the option's text. Another program may take the
    // port between the choice and the bind; then a new port is tried.
    bool Start(const std::function<std::string(std::uint16_t)>& portText =
                   [](std::uint16_t p) { return std::to_string(p); })
    {
        for (int nAttempt = 0; nAttempt < 5; ++nAttempt) {
            port = FreePort();
            process = std::make_unique<ConsoleProcess>(
                std::vector<std::string>{"--console", "--port", portText(port)});
            if (Connect())
                return true;
        }
        return false;
    }

    bool Connect()
    {
        return ConsoleProcess::WaitFor(
            [this] {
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
        return ExitCode(process->WaitExit(8s));
    }
};

// Whether `line` is `pattern` with each '#' standing for one or more digits.
bool LineMatches(const std::string& line, const std::string& pattern)
{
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
        if (i == nStart)
            return false;
    }
    return i == line.size();
}

void ExpectLines(const std::string& text, const std::vector<std::string>& patterns)
{
    const std::vector<std::string> lines = SplitLines(text);
    ASSERT_EQ(lines.size(), patterns.size()) << text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(LineMatches(lines[i], patterns[i])) << lines[i] << " vs " << patterns[i];
}

struct RowCase {
    const char* pszName;
    std::vector<unsigned char> package;
    std::string expectedRow;
};

std::vector<RowCase> RowCases()
{
    return {
        {"data bytes", MakePackage(1, "Pump1", 2, 1, {0x00, 0x0A, 0xFF}),
         "1\t1\t27\tPump1\t2\t1\t3\t<00><0A><FF>"},
        {"Latin-1 tag, no data", MakePackage(7, "caf\xE9", 0, 0, {}),
         "2\t7\t24\tcaf\xC3\xA9\t0\t0\t0\t"},
        {"tab and control byte in tag, largest fields",
         MakePackage(65535, "a\tb\x01" "c", 65535, 65535, {0x41}),
         "3\t65535\t25\ta\\tb\\x01c\t65535\t65535\t1\t<41>"},
        {"backslash, DEL and C1 byte in tag", MakePackage(2, "x\\y\x7F\x85", 1, 1, {}),
         "4\t2\t24\tx\\\\y\\x7F\\x85\t1\t1\t0\t"},
        {"line breaks in tag", MakePackage(3, "L\nR\r", 1, 1, {0x0D, 0x0A}),
         "5\t3\t26\tL\\nR\\r\t1\t1\t2\t<0D><0A>"},
        {"16-byte tag shows 15", MakePackage(4, "ABCDEFGHIJKLMNOP", 9, 8, {}),
         "6\t4\t24\tABCDEFGHIJKLMNO\t9\t8\t0\t"},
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
    ASSERT_TRUE(session.client->Send(bytes));

    ASSERT_TRUE(session.process->ReadOutUntil(LineCount(cases.size()), 10s))
        << session.process->Out();
    const std::vector<std::string> lines = session.process->OutLines();
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].pszName);
        EXPECT_EQ(lines[i], cases[i].expectedRow);
    }

    session.client->Close();
    ASSERT_TRUE(session.process->WaitErrContains("Status: Disconnected.", 10s));
    EXPECT_EQ(session.Stop(), 0);
    EXPECT_TRUE(session.process->ReadOutToEnd(1s));
    EXPECT_EQ(session.process->OutLines().size(), cases.size());
    std::vector<std::string> expectedErr{"Status: Server Started up.",
                                         "Listening on 0.0.0.0:" + std::to_string(session.port),
                                         "Status: Client connected from 127.0.0.1:#"};
    expectedErr.insert(expectedErr.end(), cases.size(), "Interval: #ms");
    expectedErr.insert(expectedErr.end(), {"Status: Disconnected.", "Status: Server is exiting.",
                                           "Status: Server Shut down."});
    ExpectLines(session.process->Err(), expectedErr);
}

struct StopCase {
    const char* pszName;
    int nSignal;
    std::function<std::string(std::uint16_t)> portText;
};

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
        StopCase{"SIGINT", SIGINT, [](std::uint16_t p) { return std::to_string(p + 65536); }}),
    [](const testing::TestParamInfo<StopCase>& info) { return info.param.pszName; });

TEST_P(ConsoleStop, StopsLikeTheStopButtonWithAClientConnected)
{
    ConsoleSession session;
    ASSERT_TRUE(session.Start(GetParam().portText)) << session.process->Err();
    ASSERT_TRUE(session.client->Send(MakePackage(1, "before", 1, 1, {0x01})));
    ASSERT_TRUE(session.process->ReadOutUntil(LineCount(1), 10s));

    EXPECT_EQ(session.Stop(GetParam().nSignal), 0) << session.process->Err();
    EXPECT_TRUE(session.client->WaitClosed(1s));
    const std::string err = session.process->Err();
    const std::size_t nExiting = err.find("Status: Server is exiting.\n");
    ASSERT_NE(nExiting, std::string::npos) << err;
    EXPECT_NE(err.find("Status: Disconnected.\n", nExiting), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("Status: Server Shut down.\n")) << err;
    EXPECT_EQ(session.process->ReadFile("Error.log"), "");
}

TEST(ConsoleMode, PortInUseFailsWithTheBindMessage)
{
    ListeningSocket taken;
    ConsoleProcess process({"--console", "--port", std::to_string(taken.Port())});
    EXPECT_EQ(ExitCode(process.WaitExit(10s)), 1);
    const std::string err = process.Err();
    EXPECT_NE(err.find("bind failed!\n"), std::string::npos) << err;
    EXPECT_NE(err.find("bind failed: Address already in use\n"), std::string::npos) << err;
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
        data[i] = static_cast<unsigned char>(i * 7);
        char szGroup[5];
        std::snprintf(szGroup, sizeof szGroup, "<%02X>", data[i]);
        dataText += szGroup;
    }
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
        ASSERT_EQ(lines[i - 1], n + "\t" + n + "\t124\tslow\t0\t0\t100\t" + dataText);
    }
    session.client->Close();
    ASSERT_TRUE(session.process->WaitErrContains("Status: Disconnected.", 10s));
    EXPECT_EQ(session.Stop(), 0);
}

TEST(ConsoleMode, ClosedOutputEndsTheProgramWithAnError)
{
    ConsoleSession session;
    ASSERT_TRUE(session.Start()) << session.process->Err();
    ASSERT_TRUE(session.client->Send(MakePackage(1, "one", 1, 1, {})));
    ASSERT_TRUE(session.process->ReadOutUntil(LineCount(1), 10s));
    session.process->CloseOutput();
    ASSERT_TRUE(session.client->Send(MakePackage(1, "two", 1, 1, {})));

    EXPECT_EQ(ExitCode(session.process->WaitExit(10s)), 1) << session.process->Err();
    const std::string err = session.process->Err();
    EXPECT_TRUE(err.ends_with("Status: Server Shut down.\ntolvane: standard output: Broken pipe\n"))
        << err;
}

TEST(ConsoleCommandLine, OptionsAndTheirErrors)
{
    struct Case {
        std::vector<std::string> args;
        int nExitCode;
        std::vector<std::string> outParts;
        std::vector<std::string> errParts;
    };
    const Case cases[] = {
        {{"--bogus"}, 2, {}, {"unknown option '--bogus'", "--help"}},
        {{"--console", "-x"}, 2, {}, {"unknown option '-x'"}},
        {{"--console", "--port"}, 2, {}, {"--port needs a value"}},
        {{"--console", "--port", "--response"}, 2, {}, {"--port needs a value"}},
        {{"--port", "5020"}, 2, {}, {"only with --console"}},
        {{"--response"}, 2, {}, {"only with --console"}},
        {{"extra"}, 2, {}, {"unexpected argument 'extra'"}},
        {{"--version"}, 0, {"tolvane 1.0.0.1\n"}, {}},
        {{"--help"}, 0, {"--console", "--port N", "--response", "--help", "--version", "502"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        ConsoleProcess process(c.args);
        EXPECT_TRUE(process.ReadOutToEnd(10s));
        EXPECT_EQ(ExitCode(process.WaitExit(10s)), c.nExitCode);
        for (const std::string& part : c.outParts)
            EXPECT_NE(process.Out().find(part), std::string::npos) << process.Out();
        for (const std::string& part : c.errParts)
            EXPECT_NE(process.Err().find(part), std::string::npos) << process.Err();
        if (c.nExitCode != 0) {
            EXPECT_EQ(process.Out(), "");
        }
    }
}
