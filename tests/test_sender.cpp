// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"
#include "tests/support/DrainServer.h"
#include "tests/support/Loopback6.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Port 0 in the zeroed address lets the system choose a free port, which LocalPort reads back
// later. This way tests can run side by side without agreeing on port numbers.
SOCKET ListenOnLoopback()
{
    SOCKET s = CreateTcpSocket();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ListenSocket(s, 16) != 0) {
        CloseSocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// A loopback server on its own thread that keeps every byte each connection sends and closes
// a connection when its peer ends the stream.
class Listener {
public:
    // Collect only stores what arrives, Respond also answers each whole package with ten bytes,
    // and Reset aborts the connection after its first data.
    enum class Mode { Collect, Respond, Reset };

    explicit Listener(Mode mode) : m_mode(mode), m_sockListen(ListenOnLoopback())
    {
        // Started in the body, when every member is initialised, because Serve uses them at once.
        // The socket already listens by then, so a sender may connect before the first poll.
        m_thread = std::thread([this] { Serve(); });
    }

    // Covers a test that leaves early through an ASSERT: destroying a thread that is still
    // joinable would end the whole program.
    ~Listener() { Stop(); }

    // Valid until Stop, which gives up the listening socket.
    std::uint16_t Port() const { return LocalPort(m_sockListen); }

    // The size of each read from connection `i`, once stopped.
    const std::vector<std::size_t>& ReadSizes(std::size_t i) const
    {
        // The serving thread appends to this without a lock, hence the need to stop first. The
        // index is not checked, so callers confirm the number of connections beforehand.
        return m_connections[i].readSizes;
    }

    // Stops serving; returns what each connection sent, in order of acceptance.
    std::vector<Bytes> Stop()
    {
        // The order matters: the flag ends the loop, the join waits for it, and only then are the
        // sockets and connections touched from this thread. A second call, such as the one from
        // the destructor, finds nothing to join or close and returns the same bytes.
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (Connection& c : m_connections) {
            if (c.sock != INVALID_SOCKET)
                CloseSocket(c.sock);
            c.sock = INVALID_SOCKET;
        }
        if (m_sockListen != INVALID_SOCKET)
            CloseSocket(m_sockListen);
        m_sockListen = INVALID_SOCKET;
        std::vector<Bytes> received;
        for (const Connection& c : m_connections)
            received.push_back(c.bytes);
        return received;
    }

private:
    // An entry stays in the list after its socket is closed, with sock set to INVALID_SOCKET, so
    // that indexes keep following the order of acceptance.
    struct Connection {
        SOCKET sock;
        Bytes bytes;
        std::size_t nAnswered = 0;  // bytes of whole packages answered so far
        std::vector<std::size_t> readSizes;
    };

    void Serve()
    {
        while (!m_bStop) {
            // Rebuilt each round with the listening socket at index 0 and connection i at index i
            // + 1.
            std::vector<pollfd> fds{{m_sockListen, POLLIN, 0}};
            // Closed connections keep their place in the set. poll ignores a negative descriptor
            // and reports no events for it, so the indexes still line up.
            for (const Connection& c : m_connections)
                fds.push_back({c.sock, static_cast<short>(c.sock >= 0 ? POLLIN : 0), 0});
            // The 20 ms limit bounds how long Stop waits, since the flag is looked at only between
            // polls.
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
                m_connections.push_back({AcceptSocket(m_sockListen, &m_addrPeer), {}, 0, {}});
            // Runs over the set built before the accept, so a connection added just now is first
            // looked at in the next round.
            for (std::size_t i = 1; i < fds.size(); ++i) {
                // Any event counts, not just POLLIN: a hang-up or an error also leads to Receive,
                // where the failed read closes the socket.
                if (fds[i].revents != 0)
                    Receive(m_connections[i - 1]);
            }
        }
    }

    void Receive(Connection& c)
    {
        unsigned char chunk[65536];
        const int n = ReceiveSome(c.sock, chunk, sizeof chunk);
        if (n > 0) {
            c.bytes.insert(c.bytes.end(), chunk, chunk + n);
            c.readSizes.push_back(static_cast<std::size_t>(n));
        }
        if (n > 0 && m_mode == Mode::Reset) {
            // Lingering switched on with a time of zero makes the close send a reset instead of an
            // orderly end, so the peer's next writes fail.
            linger abort{1, 0};
            ::setsockopt(c.sock, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        // The end of the stream and a read error are treated alike. Reset mode gets here after its
        // first successful read.
        if (n <= 0 || m_mode == Mode::Reset) {
            CloseSocket(c.sock);
            c.sock = INVALID_SOCKET;
            return;
        }
        if (m_mode == Mode::Respond)
            AnswerWholePackages(c);
    }

    void AnswerWholePackages(Connection& c)
    {
        // One read may hold several packages or part of one. With packages of 124 bytes, 250 bytes
        // give two answers and set nAnswered to 248; the last 2 bytes wait for the next read.
        for (;;) {
            const std::size_t nStart = c.nAnswered;
            if (c.bytes.size() < nStart + 24)
                return;
            // The data length is in bytes 22 and 23 of the 24-byte header, low byte first.
            const std::size_t nLength = c.bytes[nStart + 22] | (c.bytes[nStart + 23] << 8);
            if (c.bytes.size() < nStart + 24 + nLength)
                return;
            // Moved on before sending, so that no package is answered twice.
            c.nAnswered = nStart + 24 + nLength;
            ASSERT_EQ(SendSome(c.sock, "RESPONSE10", 10), 10);
        }
    }

    Mode m_mode;
    SOCKET m_sockListen;
    sockaddr_in m_addrPeer{};
    // Belongs to the serving thread until Stop has joined it.
    std::vector<Connection> m_connections;
    // Atomic because the test thread sets it while Serve is reading it.
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

struct SendRun {
    // -1 when the command could not be started or did not exit normally, a value that no test
    // expects.
    int nExitCode;
    std::string strOutput;  // standard output and standard error
};

// `strStdinPath`: the file the sender reads as standard input, if any.
SendRun RunSender(const std::vector<std::string>& args, const std::string& strStdinPath = "")
{
    // The command goes through a shell. Single quotes keep spaces and empty arguments intact, such
    // as the empty --tag in the wire cases, but an argument must not contain a single quote
    // itself.
    std::string strCommand = "'" TOLVANE_SEND_PATH "'";
    for (const std::string& arg : args)
        strCommand += " '" + arg + "'";
    if (!strStdinPath.empty())
        strCommand += " < '" + strStdinPath + "'";
    // popen hands over standard output only, so error messages have to be joined to it to be
    // checked.
    strCommand += " 2>&1";
    SendRun run{-1, {}};
    std::FILE* pipe = ::popen(strCommand.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char szLine[1024];
    // Reads until the sender closes its output, and pclose then waits for it to end. Lines longer
    // than the buffer arrive in pieces and are joined again.
    while (std::fgets(szLine, sizeof szLine, pipe) != nullptr)
        run.strOutput += szLine;
    const int nStatus = ::pclose(pipe);
    run.nExitCode = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    return run;
}

std::vector<std::string> WithPort(std::vector<std::string> args, std::uint16_t port)
{
    // Placed in front, so the options of the case come after the port.
    args.insert(args.begin(), {"--port", std::to_string(port)});
    return args;
}

// The expected stream: `first` with its current number (bytes 20 and 21) set per package.
Bytes Stream(const Bytes& first, const std::vector<unsigned> currents)
{
    Bytes stream;
    for (unsigned current : currents) {
        // A fresh copy per package, of which only the current number changes; 258 is written as 02
        // 01. `first` must hold at least the 24 header bytes.
        Bytes package = first;
        package[20] = static_cast<unsigned char>(current & 0xFF);
        package[21] = static_cast<unsigned char>(current >> 8);
        stream.insert(stream.end(), package.begin(), package.end());
    }
    return stream;
}

// Both ends are included: 1 to 1000 gives 1000 numbers.
std::vector<unsigned> Counting(unsigned nFirst, unsigned nLast)
{
    std::vector<unsigned> numbers;
    for (unsigned n = nFirst; n <= nLast; ++n)
        numbers.push_back(n);
    return numbers;
}

// `currents` has one entry for each package on a single connection, and every one of the
// `nClients` connections must carry that complete stream.
struct WireCase {
    const char* name;
    std::vector<std::string> args;
    Bytes first;
    std::vector<unsigned> currents;
    int nClients;
};

// Type 258 is 02 01, the total is 3, and three data bytes follow the header. Bytes 20 and 21 are
// zero here because Stream fills them in.
const Bytes kWrapFirst = {0x02, 0x01, 'A', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0x03, 0x00, 0, 0, 0x03, 0x00, 0x00, 0x0A, 0xFF};
// Starting at 2 with a total of 3, five packages are numbered 2, 3, 1, 2, 3: after the total the
// count returns to 1. The hex text mixes upper and lower case and two separators on purpose.
const std::vector<std::string> kWrapArgs = {"--type", "258", "--tag", "AB", "--total", "3",
                                            "--current", "2", "--count", "5", "--hex",
                                            "00 0a:FF"};

// Appended options come last, and the --skip case relies on the sender letting the later of two
// --current values win.
std::vector<std::string> Plus(std::vector<std::string> args, std::vector<std::string> more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Pieces and batches change how the stream is cut, never its bytes. With --skip 4 the numbers run
// 1, 2, 3, (1), 2, 3: the fourth is left out and does not count towards the five packages. Without
// a total, 65535 is followed by 0; with a total of 1, the number stays 1.
const WireCase kWireCases[] = {
    {"type, tag, total, wrapping current, hex data", kWrapArgs, kWrapFirst, {2, 3, 1, 2, 3}, 1},
    {"the same in pieces of 5 bytes", Plus(kWrapArgs, {"--chunk", "5"}), kWrapFirst,
     {2, 3, 1, 2, 3}, 1},
    {"the same in batches of 2, the last one short, cut in pieces of 7 bytes",
     Plus(kWrapArgs, {"--batch", "2", "--chunk", "7"}), kWrapFirst, {2, 3, 1, 2, 3}, 1},
    {"a flood in batches of 64 from two connections",
     {"--clients", "2", "--count", "1000", "--batch", "64", "--hex", "01", "--tag", "c"},
     {1, 0, 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x01},
     Counting(1, 1000), 2},
    {"every fourth number left out, wrapping at the total",
     Plus(kWrapArgs, {"--current", "1", "--skip", "4"}), kWrapFirst, {1, 2, 3, 2, 3}, 1},
    {"defaults, paced", {"--count", "2", "--rate", "500"},
     {1, 0, 't', 'o', 'l', 'v', 'a', 'n', 'e', '-', 's', 'e', 'n', 'd', 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0},
     {1, 2}, 1},
    {"16-byte tag, counter data, current wrapping at 65535",
     {"--type", "0xFFFF", "--tag", "ABCDEFGHIJKLMNOP", "--current", "65535", "--count", "2",
      "--size", "5", "--pattern", "counter", "--chunk=1"},
     {0xFF, 0xFF, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
      0, 0, 0, 0, 5, 0, 0, 1, 2, 3, 4},
     {65535, 0}, 1},
    {"repeated byte, total 1",
     {"--tag", "", "--size", "4", "--pattern", "0xAB", "--total", "1", "--count", "3"},
     {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      1, 0, 0, 0, 4, 0, 0xAB, 0xAB, 0xAB, 0xAB},
     {1, 1, 1}, 1},
    {"three connections", {"--clients", "3", "--count", "4", "--hex", "01", "--tag", "c"},
     {1, 0, 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x01},
     {1, 2, 3, 4}, 3},
};

TEST(Sender, WireBytesFollowTheOptions)
{
    for (const WireCase& c : kWireCases) {
        SCOPED_TRACE(c.name);
        Listener listener(Listener::Mode::Collect);
        const SendRun run = RunSender(WithPort(c.args, listener.Port()));
        const std::vector<Bytes> received = listener.Stop();
        EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
        // The comma closes the number, so that 5 is not found inside 50. Five packages on one
        // connection give "packages sent: 5,".
        const std::string strSent =
            "packages sent: " + std::to_string(c.currents.size() * c.nClients) + ",";
        EXPECT_NE(run.strOutput.find(strSent), std::string::npos) << run.strOutput;
        ASSERT_EQ(received.size(), static_cast<std::size_t>(c.nClients));
        for (const Bytes& bytes : received)
            EXPECT_EQ(bytes, Stream(c.first, c.currents));
    }
}

TEST(Sender, DataFromAFileOrStandardInput)
{
    // The process number keeps test processes that run at the same time from sharing the file.
    const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) /
                                       ("tolvane-send-data-" + std::to_string(::getpid()));
    // The length is given because the data holds a zero byte, at which a plain literal would be
    // cut. The stream closes at the end of the statement, before the sender opens the file.
    std::ofstream(path, std::ios::binary) << std::string("\x10\x00\xFE", 3);
    for (bool bStdin : {false, true}) {
        SCOPED_TRACE(bStdin ? "--file -" : "--file PATH");
        Listener listener(Listener::Mode::Collect);
        const SendRun run =
            bStdin ? RunSender(WithPort({"--file", "-"}, listener.Port()), path.string())
                   : RunSender(WithPort({"--file", path.string()}, listener.Port()));
        const std::vector<Bytes> received = listener.Stop();
        EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
        ASSERT_EQ(received.size(), 1u);
        // 24 header bytes and 3 of data. Checked with ASSERT, since the lines below index into the
        // bytes.
        ASSERT_EQ(received[0].size(), 27u);
        EXPECT_EQ(received[0][22], 3);
        EXPECT_EQ(Bytes(received[0].begin() + 24, received[0].end()), (Bytes{0x10, 0x00, 0xFE}));
    }
    std::filesystem::remove(path);
}

TEST(Sender, SendsToAndFromIPv6Addresses)
{
    SKIP_WITHOUT_IPV6_LOOPBACK();
    DrainServer server(128, AF_INET6);
    server.Start();
    const SendRun run = RunSender(WithPort({"--host", "::1", "--source", "::1", "--count", "3"},
                                           server.Port()));
    EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
    EXPECT_NE(run.strOutput.find("packages sent: 3,"), std::string::npos) << run.strOutput;
    // An IPv4 host cannot be reached from an IPv6 source, so the run must fail while resolving the
    // address, with exit code 1.
    const SendRun refused = RunSender(WithPort({"--host", "127.0.0.1", "--source", "::1"},
                                               server.Port()));
    EXPECT_EQ(refused.nExitCode, 1) << refused.strOutput;
    EXPECT_NE(refused.strOutput.find("cannot resolve 127.0.0.1 to an address of the source's family"),
              std::string::npos) << refused.strOutput;
    server.Stop();
    // A single peer shows that the refused run never reached the server.
    EXPECT_EQ(server.Peers(), std::vector<std::string>{"::1"});
    // Without data options each package is just its header of 24 bytes.
    EXPECT_EQ(server.Bytes(), 3u * 24);
}

// Paced batches leave the reader time to take each one as it comes: whatever it reads is a
// whole number of batches, where single writes would arrive one package at a time.
TEST(Sender, BatchGoesOutInOneWrite)
{
    // Twelve packages of 124 bytes go out as three batches of 496. A read of a lone package would
    // leave a remainder of 124 in the check at the end.
    Listener listener(Listener::Mode::Collect);
    const SendRun run = RunSender(WithPort(
        {"--count", "12", "--batch", "4", "--rate", "20", "--size", "100"}, listener.Port()));
    const std::vector<Bytes> received = listener.Stop();
    EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
    EXPECT_NE(run.strOutput.find("packages sent: 12,"), std::string::npos) << run.strOutput;
    // ReadSizes(0) below needs this connection to exist.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].size(), 12u * 124);
    for (std::size_t nRead : listener.ReadSizes(0))
        EXPECT_EQ(nRead % (4 * 124), 0u) << nRead;
}

TEST(Sender, CountsResponses)
{
    const struct {
        const char* pszName;
        std::vector<std::string> extra;
        // Whether the output must show a latency, which is reported only when the sender waits for
        // responses.
        bool bLatency;
    } kCases[] = {
        {"waiting for each response", {"--wait-response"}, true},
        {"not waiting", {}, false},
        {"waiting for the responses of each batch of 3", {"--wait-response", "--batch", "3"},
         true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszName);
        Listener listener(Listener::Mode::Respond);
        const SendRun run =
            RunSender(WithPort(Plus({"--count", "20", "--size", "100"}, c.extra), listener.Port()));
        listener.Stop();
        EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
        EXPECT_NE(run.strOutput.find("packages sent: 20,"), std::string::npos) << run.strOutput;
        // Responses are counted in the run that does not wait for them as well. In the batched
        // run, 20 packages make six batches of 3 and a last one of 2.
        EXPECT_NE(run.strOutput.find("responses received: 20"), std::string::npos)
            << run.strOutput;
        // Compares presence with expectation, so a latency line that appears without waiting fails
        // too.
        EXPECT_EQ(run.strOutput.find("latency median: ") != std::string::npos, c.bLatency)
            << run.strOutput;
    }
}

struct BadOption {
    std::vector<std::string> args;
    // Searched for within the output, so a case may give only the part that matters.
    const char* pszMessage;
};

// Exit code 2 marks a mistake in the options, as opposed to 1 for a failed connection or transfer.
// No listener is started, because the options must be refused before any connection is tried.
TEST(Sender, BadOptionsExitWith2)
{
    // Many values lie just outside their range: 0 and 1025 for --batch, 65536 for --size, 256 for
    // a pattern byte, 17 characters for --tag. In the hex text "123" the 3 is reported because it
    // has no second digit.
    const BadOption kCases[] = {
        {{"--bogus"}, "unknown option \"--bogus\""},
        {{"--port"}, "--port needs a value"},
        {{"--port", "0"}, "--port: \"0\" is not a port"},
        {{"--port", "70000"}, "--port: \"70000\""},
        {{"--count", "-1"}, "--count: \"-1\""},
        {{"--type", "12x"}, "--type: \"12x\""},
        {{"--tag", "ABCDEFGHIJKLMNOPQ"}, "tolvane-send: --tag: at most 16 bytes\n"},
        {{"--hex", "0G"}, "hexadecimal digits at \"0G\""},
        {{"--hex", "123"}, "hexadecimal digits at \"3\""},
        {{"--hex", "00", "--size", "3"}, "only one of"},
        {{"--pattern", "1"}, "--pattern needs --size"},
        {{"--size", "3", "--pattern", "256"}, "--pattern: expected a byte value"},
        {{"--size", "65536"}, "--size: \"65536\""},
        {{"--file", "/nonexistent/tolvane"}, "--file: cannot open"},
        {{"--clients", "0"}, "--clients: \"0\""},
        {{"--rate", "fast"}, "--rate: \"fast\""},
        {{"--wait-response=yes"}, "--wait-response takes no value"},
        {{"--batch", "0"}, "--batch: \"0\" is not a number 1 to 1024"},
        {{"--batch", "1025"}, "--batch: \"1025\""},
        {{"--skip", "1"}, "--skip: \"1\" is not a number 2 to 65535"},
    };
    for (const BadOption& c : kCases) {
        SCOPED_TRACE(c.args[0]);
        const SendRun run = RunSender(c.args);
        EXPECT_EQ(run.nExitCode, 2) << run.strOutput;
        EXPECT_NE(run.strOutput.find(c.pszMessage), std::string::npos) << run.strOutput;
    }
}

TEST(Sender, HelpNamesEveryOption)
{
    const SendRun run = RunSender({"--help"});
    EXPECT_EQ(run.nExitCode, 0);
    for (const char* pszOption :
         {"--host", "--port", "--type", "--tag", "--total", "--current", "--hex", "--file",
          "--size", "--pattern", "--count", "--rate", "--skip", "--clients", "--chunk", "--batch",
          "--wait-response", "--print-start", "--timeout", "--help"}) {
        EXPECT_NE(run.strOutput.find(pszOption), std::string::npos) << pszOption;
    }
}

TEST(Sender, RefusedConnectionFails)
{
    // A bound socket that does not listen keeps its port taken and refuses connections.
    SOCKET sock = CreateTcpSocket();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The socket stays open until the sender has finished, so no other program can take the port
    // and accept the connection.
    const SendRun run = RunSender(WithPort({}, LocalPort(sock)));
    CloseSocket(sock);
    EXPECT_EQ(run.nExitCode, 1);
    // The text stops at the colon because the port differs from run to run.
    EXPECT_NE(run.strOutput.find("tolvane-send: connect 127.0.0.1:"), std::string::npos)
        << run.strOutput;
    EXPECT_NE(run.strOutput.find("Connection refused"), std::string::npos) << run.strOutput;
}

TEST(Sender, ResetAndMissingResponseFail)
{
    {
        // A million packages of 1024 bytes are about 1 GB, far more than socket buffers hold. The
        // sender is therefore still writing when the reset arrives, where a short run could have
        // finished before noticing.
        Listener listener(Listener::Mode::Reset);
        const SendRun run =
            RunSender(WithPort({"--count", "1000000", "--size", "1000"}, listener.Port()));
        EXPECT_EQ(run.nExitCode, 1) << run.strOutput;
        EXPECT_NE(run.strOutput.find("tolvane-send: send to 127.0.0.1:"), std::string::npos)
            << run.strOutput;
    }
    // What went out before the time-out still counts as sent.
    const struct {
        std::vector<std::string> args;
        const char* pszSent;
    } kSilentCases[] = {
        {{"--wait-response", "--timeout", "0.2", "--count", "3"}, "packages sent: 1,"},
        {{"--wait-response", "--timeout", "0.2", "--count", "3", "--batch", "2"},
         "packages sent: 2,"},
    };
    for (const auto& c : kSilentCases) {
        SCOPED_TRACE(c.pszSent);
        // Collect keeps the connection open without answering, so the run ends by its time-out of
        // 0.2 and not by a closed connection.
        Listener listener(Listener::Mode::Collect);
        const SendRun run = RunSender(WithPort(c.args, listener.Port()));
        EXPECT_EQ(run.nExitCode, 1) << run.strOutput;
        EXPECT_NE(run.strOutput.find("no response from 127.0.0.1:"), std::string::npos)
            << run.strOutput;
        EXPECT_NE(run.strOutput.find(c.pszSent), std::string::npos) << run.strOutput;
    }
}

}  // namespace
