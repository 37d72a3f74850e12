// SPDX-License-Identifier: GPL-3.0-or-later
// Who may connect, through the real console: --listen on one address of either family and
// --allow refusing the peers it does not name.
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/CaptureFileCheck.h"
#include "tests/ConsoleProcess.h"
#include "tests/SessionFileCheck.h"
#include "tests/support/Loopback6.h"
#include "tests/support/TestPackages.h"

using namespace std::chrono_literals;

namespace {

// A numeric address of either family with `port`.
sockaddr_storage Address(const std::string& text, std::uint16_t port, socklen_t& nLen)
{
    // The family stays unspecified, so the text alone decides between IPv4 and IPv6. The numeric
    // flags rule out any name lookup.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    // Without a socket type getaddrinfo would list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pList = nullptr;
    sockaddr_storage addr{};
    // A text that cannot be read leaves the length at 0, and the bind or connect made with it then
    // fails.
    nLen = 0;
    if (::getaddrinfo(text.c_str(), std::to_string(port).c_str(), &hints, &pList) == 0) {
        // Copied out because the list it belongs to is freed before the return.
        std::memcpy(&addr, pList->ai_addr, pList->ai_addrlen);
        nLen = pList->ai_addrlen;
        ::freeaddrinfo(pList);
    }
    return addr;
}

// A client written against POSIX alone: from `source` (port 0) to `target`:`port`.
class Client {
public:
    // The constructor does not stop on failure; a test asks Connected() and Error() afterwards.
    // Source and target must be of one family, as the socket is made for the target's.
    Client(const std::string& source, const std::string& target, std::uint16_t port)
    {
        socklen_t nSourceLen = 0, nTargetLen = 0;
        const sockaddr_storage from = Address(source, 0, nSourceLen);
        const sockaddr_storage to = Address(target, port, nTargetLen);
        m_fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The source is bound first so that the server sees the loopback address the test chose,
        // which the allow-list tests depend on. If the bind fails, no connect is tried and errno
        // is still that of the bind.
        m_bConnected = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&from), nSourceLen) == 0 &&
                       ::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), nTargetLen) == 0;
        // Saved at once, before getsockname below can overwrite errno.
        m_nError = m_bConnected ? 0 : errno;
        // The source port was picked by the system, so it is read back here; the tests need it to
        // build the sender text they expect.
        sockaddr_storage local{};
        socklen_t nLocalLen = sizeof local;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &nLocalLen);
        m_port = ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);  // the same place in both
    }
    // Closing the descriptor is also how a test ends the connection, by letting the client go out
    // of scope.
    ~Client() { ::close(m_fd); }

    bool Connected() const { return m_bConnected; }
    int Error() const { return m_nError; }
    std::uint16_t Port() const { return m_port; }
    // False with the errno in Error() when the send failed.
    bool Send(const std::vector<unsigned char>& bytes)
    {
        // MSG_NOSIGNAL turns a write to a broken connection into an error code; otherwise SIGPIPE
        // would end the whole test program. A partly sent package counts as failed too.
        if (::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()))
            return true;
        m_nError = errno;
        return false;
    }
    // Waits for the stream to end; the receive's errno then (ECONNRESET for a reset), or 0
    // for an orderly end, -1 when nothing came in time.
    int WaitForEnd(std::chrono::milliseconds limit)
    {
        // A reset wakes the poll as well, since error and hang-up states are reported whether or
        // not they are asked for.
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(limit.count())) != 1)
            return -1;
        char byte = 0;
        const ssize_t n = ::recv(m_fd, &byte, 1, 0);
        // Zero bytes is the orderly end and a failed receive gives its errno. A byte of data is
        // neither, and gives -1 just like the timeout.
        return n == 0 ? 0 : n < 0 ? errno : -1;
    }

private:
    int m_fd = -1;
    bool m_bConnected = false;
    int m_nError = 0;
    std::uint16_t m_port = 0;
};

// A process ended by a signal gives -1, so a crash can match neither the 0 nor the 2 that the
// tests expect.
int ExitCodeOf(int nStatus)
{
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// The port after "Listening on <address>:" on standard error; 0 until it has come.
std::uint16_t ListeningPort(ConsoleProcess& process, const std::string& address)
{
    // The address must be written as the console prints it, with brackets for IPv6, and the colon
    // belongs to the prefix so that the port follows directly.
    const std::string prefix = "Listening on " + address + ":";
    if (!process.WaitErrContains(prefix, 10s))
        return 0;
    const std::string err = process.Err();
    // stoi stops at the first character that is no digit, so text after the port, such as " (IPv6
    // and IPv4)", does no harm.
    return static_cast<std::uint16_t>(std::stoi(err.substr(err.find(prefix) + prefix.size())));
}

// SIGTERM must lead to an ordinary exit with code 0. Being killed by the signal would give -1 and
// fail, with the process's standard error as the message.
void Stop(ConsoleProcess& process)
{
    process.Signal(SIGTERM);
    EXPECT_EQ(ExitCodeOf(process.WaitExit(8s)), 0) << process.Err();
}

}  // namespace

// Port 0 in the argument lets the system choose, so the test cannot clash with a port in use; the
// real one is read from standard error.
TEST(ListenConsole, ServesOnTheChosenAddressOnly)
{
    ConsoleProcess process({"--console", "--listen", "127.0.0.2:0", "--format", "jsonl"});
    const std::uint16_t port = ListeningPort(process, "127.0.0.2");
    ASSERT_NE(port, 0) << process.Err();
    // Same port, other loopback address: a listener bound to all addresses would take this
    // connection, so the refusal proves the bind was narrow.
    Client other("127.0.0.1", "127.0.0.1", port);
    EXPECT_FALSE(other.Connected());
    EXPECT_EQ(other.Error(), ECONNREFUSED);
    Client client("127.0.0.5", "127.0.0.2", port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(MakePackage(1, "here", 1, 1, {})));
    // Waits for the line break, so that the JSON parsed below is a complete line.
    ASSERT_TRUE(process.ReadOutUntil([](const std::string& out) { return out.find('\n') != out.npos; }, 10s));
    EXPECT_EQ(nlohmann::json::parse(process.OutLines().front())["sender"],
              "127.0.0.5:" + std::to_string(client.Port()));
    Stop(process);
}

// The brackets keep the port apart from the colons of the address, and must appear alike in both
// output formats and in the status line.
TEST(ListenConsole, ServesIPv6AndShowsItsSendersInBrackets)
{
    SKIP_WITHOUT_IPV6_LOOPBACK();
    for (const char* szFormat : {"jsonl", "csv"}) {
        SCOPED_TRACE(szFormat);
        ConsoleProcess process({"--console", "--listen", "[::1]:0", "--format", szFormat});
        const std::uint16_t port = ListeningPort(process, "[::1]");
        ASSERT_NE(port, 0) << process.Err();
        Client client("::1", "::1", port);
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send(MakePackage(1, "six", 1, 1, {})));
        const std::string sender = "[::1]:" + std::to_string(client.Port());
        // Looks for the sender itself and not for a line break, so the same wait serves both
        // formats without parsing either.
        ASSERT_TRUE(process.ReadOutUntil([&](const std::string& out) { return out.find(sender) != out.npos; }, 10s))
            << process.Out();
        EXPECT_TRUE(process.WaitErrContains("Status: Client connected from " + sender, 10s)) << process.Err();
        Stop(process);
    }
}

// The IPv4 client arrives on an IPv6 socket, which names it in the mapped form ::ffff:127.0.0.4.
// The sender must still be shown as plain 127.0.0.4.
TEST(ListenConsole, DualStackTakesIPv4PeersAsIPv4)
{
    SKIP_WITHOUT_IPV6_LOOPBACK();
    ConsoleProcess process({"--console", "--listen", "[::]:0", "--format", "jsonl"});
    const std::uint16_t port = ListeningPort(process, "[::]");
    ASSERT_NE(port, 0) << process.Err();
    // One second is enough because the beginning of this line has already been seen by
    // ListeningPort.
    EXPECT_TRUE(process.WaitErrContains("Listening on [::]:" + std::to_string(port) + " (IPv6 and IPv4)", 1s))
        << process.Err();
    Client client("127.0.0.4", "127.0.0.1", port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(MakePackage(1, "four", 1, 1, {})));
    ASSERT_TRUE(process.ReadOutUntil([](const std::string& out) { return out.find('\n') != out.npos; }, 10s));
    EXPECT_EQ(nlohmann::json::parse(process.OutLines().front())["sender"],
              "127.0.0.4:" + std::to_string(client.Port()));
    Stop(process);
}

// A refused peer is reset before a byte is read, is told in the status line, Error.log and
// the session file, and takes nobody's place; an allowed one is served after it.
TEST(ListenConsole, AllowListRefusesOthers)
{
    TempDir dir("tolvane-allow");
    const std::string session = (dir / "s.sqlite").string();
    ConsoleProcess process({"--console", "--listen", "127.0.0.1:0", "--allow", "127.0.0.3/32",
                            "--session", session});
    const std::uint16_t port = ListeningPort(process, "127.0.0.1");
    ASSERT_NE(port, 0) << process.Err();
    Client refused("127.0.0.2", "127.0.0.1", port);
    ASSERT_TRUE(refused.Connected()) << "the system accepts the handshake; the server resets it";
    // The reset is told once: to the send when it came first, else to the receive after it.
    if (refused.Send(MakePackage(1, "no", 1, 1, {})))
        EXPECT_EQ(refused.WaitForEnd(10s), ECONNRESET);
    else
        EXPECT_EQ(refused.Error(), ECONNRESET);
    // With the port in it, the text belongs to this one connection, so the same string can be
    // looked for in the status line, the log and the session.
    const std::string peer = "127.0.0.2:" + std::to_string(refused.Port());
    EXPECT_TRUE(process.WaitErrContains("Status: Refused " + peer + " (not in --allow)\n", 10s))
        << process.Err();
    // The log is polled because the status line on standard error does not prove that the log
    // entry is in its file yet.
    EXPECT_TRUE(ConsoleProcess::WaitFor([&] {
        return process.ReadFile("Error.log").find("Connection refused by the allow-list from " + peer) !=
               std::string::npos;
    }, 10s)) << process.ReadFile("Error.log");

    // Connects only after the refusal has been seen in both places, which shows that the server
    // goes on serving after it.
    Client allowed("127.0.0.3", "127.0.0.1", port);
    ASSERT_TRUE(allowed.Connected());
    ASSERT_TRUE(allowed.Send(MakePackage(1, "yes", 1, 1, {})));
    ASSERT_TRUE(process.ReadOutUntil([](const std::string& out) { return out.find("yes") != out.npos; }, 10s));
    EXPECT_EQ(process.OutLines().size(), 1u) << "the refused client's package was never read";
    // The process is ended before the session file is queried, so the counts below are final.
    Stop(process);
    // The refused connection has a row of its own, with nothing counted as received, although the
    // client tried to send a package.
    EXPECT_EQ(SessionNumber(session, "SELECT count(*) FROM connections WHERE close_reason = 'not allowed' "
                                     "AND packages = 0 AND bytes_in = 0"), 1);
    EXPECT_EQ(SessionText(session, "SELECT sender FROM connections WHERE close_reason = 'not allowed'"), peer);
    EXPECT_EQ(SessionNumber(session, "SELECT count(*) FROM packages"), 1);
}

// The recording is read back with tshark, an independent reader, so a wrong address family or a
// malformed header would show.
TEST(ListenConsole, RecordsIPv6ConnectionsAsIPv6)
{
    SKIP_WITHOUT_IPV6_LOOPBACK();
    if (!capture_check::HasTshark())
        GTEST_SKIP() << capture_check::kTshark << " is missing: the recording cannot be read back";
    TempDir dir("tolvane-record6");
    const std::filesystem::path file = dir / "six.pcap";
    // --response makes the server answer, so the recording has data in both directions.
    ConsoleProcess process({"--console", "--listen", "[::1]:0", "--response", "--record", file.string()});
    const std::uint16_t port = ListeningPort(process, "[::1]");
    ASSERT_NE(port, 0) << process.Err();
    {
        // The block ends the client's life and so closes the connection while the console still
        // runs; the disconnect is awaited before the console is stopped.
        Client client("::1", "::1", port);
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send(MakePackage(3, "pump", 1, 1, {1, 2, 3})));
        ASSERT_TRUE(process.ReadOutUntil([](const std::string& out) { return out.find("pump") != out.npos; }, 10s));
    }
    EXPECT_TRUE(process.WaitErrContains("Status: Disconnected.", 10s));
    Stop(process);
    // Nothing is checked before Stop has returned, because the file is complete only once the
    // process has ended.
    EXPECT_TRUE(capture_check::AnalysisFaults(file).empty());
    // The filter drops segments without payload, such as the handshake and bare acknowledgements.
    // Two rows stay: the 27 bytes of the client's package and the 10 bytes of the answer, each
    // with tab-separated fields.
    const capture_check::ToolResult r =
        capture_check::Tshark(file, "tcp.len > 0", {"ipv6.src", "ipv6.dst", "tcp.len"});
    EXPECT_EQ(r.out, "::1\t::1\t27\n::1\t::1\t10\n") << r.err;
}

// The address errors are the parsers' own messages behind the program's name. The --port case is
// different: each option is good alone, but the port would be given twice.
TEST(ListenConsole, BadTextsEndTheStartBeforeAnythingIsBound)
{
    const struct {
        std::vector<std::string> args;
        const char* szLine;
    } cases[] = {
        {{"--listen", "10.0.0.256"}, "tolvane: --listen '10.0.0.256': not an IPv4 address"},
        {{"--listen", "127.0.0.1:70000"},
         "tolvane: --listen '127.0.0.1:70000': the port must be a number from 0 to 65535"},
        {{"--listen", "[::1"}, "tolvane: --listen '[::1': the ']' after the IPv6 address is missing"},
        {{"--listen", "127.0.0.1:5020", "--port", "5021"},
         "tolvane: --listen '127.0.0.1:5020' gives the port already; leave out --port"},
        {{"--allow", "10.0.0.0/33"},
         "tolvane: --allow '10.0.0.0/33': '10.0.0.0/33' has a prefix length that is not 0 to 32"},
        {{"--allow", "fe80::/129"},
         "tolvane: --allow 'fe80::/129': 'fe80::/129' has a prefix length that is not 0 to 128"},
        {{"--allow", "127.0.0.1,,10.0.0.1"}, "tolvane: --allow '127.0.0.1,,10.0.0.1': an empty item"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szLine);
        std::vector<std::string> args{"--console"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ConsoleProcess process(args);
        // A console that accepted the text would go on running, and the wait would not yield exit
        // code 2.
        EXPECT_EQ(ExitCodeOf(process.WaitExit(10s)), 2);
        // Compares all of standard error, so a "Listening on" line before the message would fail
        // the test as well.
        EXPECT_EQ(process.Err(), std::string(c.szLine) + "\n");
    }
}
