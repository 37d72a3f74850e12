// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "platform/AllowList.h"
#include "platform/ListenAddress.h"
#include "platform/LocalAddresses.h"
#include "platform/Socket.h"
#include "platform/SocketAddress.h"
#include "tests/support/Loopback6.h"

namespace {

// Checks how address texts are read for listening and for the allow-list, and how the socket layer
// reports addresses of both families. The helper here turns a text and a port into a
// SocketAddress, which the tests hand to the allow-list, to the local address check or to a real
// socket. Both parsers return false with a message that quotes the text they were given. The last
// test opens a dual-stack listener and connects to it over IPv4 and IPv6, and checks that touch
// ::1 are made only where the system has an IPv6 loopback.
SocketAddress Peer(const char* szAddress, std::uint16_t port = 40000)
{
    SocketAddress address;
    std::string error;
    EXPECT_TRUE(ResolveHost(szAddress, port, AF_UNSPEC, &address, error)) << szAddress;
    return address;
}

// bPortGiven tells a port that was written from one that was left out. Port 0 counts as given, so
// the number alone could not tell the two apart.
struct GoodListen {
    const char* szText;
    const char* szAddress;  // as Text() shows it with port 502, or with the given port
    bool bPortGiven;
};

TEST(ListenAddress, ReadsAddressesWithAndWithoutPorts)
{
    const GoodListen cases[] = {
        {"127.0.0.2", "127.0.0.2:502", false},
        {"0.0.0.0", "0.0.0.0:502", false},
        {"127.0.0.2:5020", "127.0.0.2:5020", true},
        {"::1", "[::1]:502", false},
        {"::", "[::]:502", false},
        {"[::1]", "[::1]:502", false},
        {"[::1]:5020", "[::1]:5020", true},
        {"[fd00::1:2]:0", "[fd00::1:2]:0", true},
        {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]:502", false},
        {"127.0.0.1:65535", "127.0.0.1:65535", true},
    };
    for (const GoodListen& c : cases) {
        ListenAddress result;
        std::string error;
        ASSERT_TRUE(ParseListenAddress(c.szText, result, error)) << c.szText << ": " << error;
        // Text() shows the port it is passed, not the one it holds, so a written port is taken
        // from the result and 502 stands in where there was none.
        const std::uint16_t port = c.bPortGiven ? result.address.Port() : 502;
        EXPECT_EQ(result.Text(port), c.szAddress) << c.szText;
        EXPECT_EQ(result.bPortGiven, c.bPortGiven) << c.szText;
        // Numeric input must leave the name empty; it is filled only when a host name had to be
        // resolved.
        EXPECT_TRUE(result.strName.empty()) << c.szText;
    }
}

// The name is kept beside the resolved address, so that both can be shown later without a second
// lookup.
TEST(ListenAddress, ResolvesANameOnceAndSaysWhichName)
{
    ListenAddress result;
    std::string error;
    ASSERT_TRUE(ParseListenAddress("localhost:5020", result, error)) << error;
    EXPECT_EQ(result.strName, "localhost");
    EXPECT_EQ(result.address.Port(), 5020);
    const std::string text = result.address.AddressText();
    // Which family "localhost" yields depends on the machine's resolver, so both loopback
    // addresses are right.
    EXPECT_TRUE(text == "127.0.0.1" || text == "::1") << text;
}

TEST(ListenAddress, RejectsBadTextsNamingThem)
{
    const struct {
        const char* szText;
        const char* szError;
    } cases[] = {
        {"", "--listen '': no address"},
        {"5020", "--listen '5020': not an IPv4 address"},
        {"10.0.0.256", "--listen '10.0.0.256': not an IPv4 address"},
        {"127.0.0.1:70000", "--listen '127.0.0.1:70000': the port must be a number from 0 to 65535"},
        {"127.0.0.1:", "--listen '127.0.0.1:': the port must be a number from 0 to 65535"},
        {"127.0.0.1:-1", "--listen '127.0.0.1:-1': the port must be a number from 0 to 65535"},
        {"[::1]:99999", "--listen '[::1]:99999': the port must be a number from 0 to 65535"},
        {"[::1", "--listen '[::1': the ']' after the IPv6 address is missing"},
        {"[::1]5020", "--listen '[::1]5020': after ']' only ':' and a port may follow"},
        {"[127.0.0.1]:5020", "--listen '[127.0.0.1]:5020': not an IPv6 address"},
        {"fe80::1::2", "--listen 'fe80::1::2': not an IPv6 address"},
        {":5020", "--listen ':5020': no address"},
    };
    for (const auto& c : cases) {
        ListenAddress result;
        std::string error;
        EXPECT_FALSE(ParseListenAddress(c.szText, result, error)) << c.szText;
        EXPECT_EQ(error, c.szError);
    }
}

TEST(ListenAddress, LoopbackAddressesAreLocal)
{
    EXPECT_EQ(CheckLocalAddress(Peer("127.0.0.2")), 0);
    if (HasIPv6Loopback()) {
        EXPECT_EQ(CheckLocalAddress(Peer("::1")), 0);
    }
}

struct AllowCase {
    const char* szPeer;
    bool bAllowed;
};

TEST(AllowList, MatchesAddressesAndBlocksOfBothFamilies)
{
    AllowList list;
    std::string error;
    ASSERT_TRUE(AllowList::Parse("127.0.0.0/30, 10.1.2.3/24,fd00::/8,::1,192.168.7.7,::ffff:172.16.0.0/108",
                                 list, error)) << error;
    const AllowCase cases[] = {
        {"127.0.0.3", true},          {"127.0.0.4", false},
        {"10.1.2.200", true},         {"10.1.3.1", false},
        {"192.168.7.7", true},        {"192.168.7.8", false},
        {"fd12:3456::1", true},       {"fe80::1", false},
        {"::1", true},                {"::2", false},
        {"::ffff:127.0.0.1", true},   {"::ffff:10.1.3.1", false},
        {"172.16.9.9", true},         {"172.32.0.1", false},
    };
    for (const AllowCase& c : cases)
        EXPECT_EQ(list.Allows(Peer(c.szPeer)), c.bAllowed) << c.szPeer;
    // Text() gives the items as they were written, host bits included; only the space after the
    // first comma is gone.
    EXPECT_EQ(list.Text(), "127.0.0.0/30,10.1.2.3/24,fd00::/8,::1,192.168.7.7,::ffff:172.16.0.0/108");
}

// Prefix lengths at the ends of the range and ones that stop in the middle of a byte, where a mask
// is most easily wrong by one bit.
TEST(AllowList, EdgeBlocks)
{
    AllowList list;
    std::string error;
    EXPECT_TRUE(AllowList().Allows(Peer("10.9.9.9"))) << "no list lets every peer in";
    ASSERT_TRUE(AllowList::Parse("0.0.0.0/0", list, error)) << error;
    EXPECT_TRUE(list.Allows(Peer("255.255.255.255")));
    // A /0 block compares no address bits at all, so only the family keeps this peer out.
    EXPECT_FALSE(list.Allows(Peer("::1"))) << "an IPv4 block lets no IPv6 peer in";
    ASSERT_TRUE(AllowList::Parse("::/0", list, error)) << error;
    EXPECT_TRUE(list.Allows(Peer("ffff::1")));
    EXPECT_FALSE(list.Allows(Peer("10.0.0.1")));
    // The blocks overlap: the /65 is the upper half of the /64, and the peer with ffff in its
    // fifth group lies in both. The address refused below differs in the fourth group, inside the
    // first 64 bits.
    ASSERT_TRUE(AllowList::Parse("2001:db8::/64,2001:db8:0:0:8000::/65", list, error));
    EXPECT_TRUE(list.Allows(Peer("2001:db8::ffff:0:0:1")));
    EXPECT_FALSE(list.Allows(Peer("2001:db8:0:1::1")));
    // 127 bits leave only the last one free, so the block holds ::0 and ::1 of that network and
    // ends before ::2.
    ASSERT_TRUE(AllowList::Parse("2001:db8::1/127", list, error));
    EXPECT_TRUE(list.Allows(Peer("2001:db8::1")));
    EXPECT_FALSE(list.Allows(Peer("2001:db8::2")));
}

// Unlike the listen text, an allow item is never resolved, so "localhost" is refused. The message
// quotes the whole text first and then the item at fault.
TEST(AllowList, RejectsBadItemsNamingThemAndKeepsTheOldList)
{
    const struct {
        const char* szText;
        const char* szError;
    } cases[] = {
        {"10.0.0.0/33", "--allow '10.0.0.0/33': '10.0.0.0/33' has a prefix length that is not 0 to 32"},
        {"fe80::/129", "--allow 'fe80::/129': 'fe80::/129' has a prefix length that is not 0 to 128"},
        {"127.0.0.1,,10.0.0.1", "--allow '127.0.0.1,,10.0.0.1': an empty item"},
        {"127.0.0.1,", "--allow '127.0.0.1,': an empty item"},
        {"", "--allow '': an empty item"},
        {"10.0.0.0/", "--allow '10.0.0.0/': '10.0.0.0/' has a prefix length that is not 0 to 32"},
        {"10.0.0.0/8x", "--allow '10.0.0.0/8x': '10.0.0.0/8x' has a prefix length that is not 0 to 32"},
        {"localhost", "--allow 'localhost': 'localhost' is not an IPv4 or IPv6 address or block"},
        {"10.0.0/8", "--allow '10.0.0/8': '10.0.0/8' is not an IPv4 or IPv6 address or block"},
    };
    AllowList list;
    std::string error;
    // A known list is loaded first, so that the check after the loop can show that none of the
    // failed parses changed it.
    ASSERT_TRUE(AllowList::Parse("127.0.0.3/32", list, error));
    for (const auto& c : cases) {
        EXPECT_FALSE(AllowList::Parse(c.szText, list, error)) << c.szText;
        EXPECT_EQ(error, c.szError);
    }
    EXPECT_EQ(list.Text(), "127.0.0.3/32");
}

TEST(LocalAddresses, ListsLoopback)
{
    bool bLoopback4 = false;
    bool bLoopback6 = false;
    for (const InterfaceAddress& local : ListLocalAddresses()) {
        bLoopback4 = bLoopback4 || local.address.AddressText() == "127.0.0.1";
        bLoopback6 = bLoopback6 || local.address.AddressText() == "::1";
    }
    EXPECT_TRUE(bLoopback4);
    if (HasIPv6Loopback()) {
        EXPECT_TRUE(bLoopback6);
    }
}

TEST(SocketAddress, IPv6ListenerIsDualStackOnRequestAndShowsIPv4PeersUnmapped)
{
    SKIP_WITHOUT_IPV6_LOOPBACK();
    const SOCKET listener = CreateTcpSocket(AF_INET6);
    ASSERT_NE(listener, INVALID_SOCKET);
    // Must come before the bind, since the option can no longer be changed on a bound socket. It
    // is set explicitly because the system default for new sockets is configurable.
    ASSERT_EQ(SetIPv6Only(listener, false), 0);
    // Port 0 lets the system pick a free port, which LocalPort reads back below for the clients.
    ASSERT_EQ(BindAddress(listener, Peer("::", 0)), 0);
    ASSERT_EQ(ListenSocket(listener, 4), 0);
    EXPECT_EQ(IsDualStack(listener), 1);
    const std::uint16_t port = LocalPort(listener);

    for (const char* szClient : {"127.0.0.5", "::1"}) {
        const SocketAddress client = Peer(szClient, 0);
        const SOCKET s = CreateTcpSocket(client.Family());
        ASSERT_EQ(BindAddress(s, client), 0);
        // The target must be of the client's own family: the IPv4 client reaches the IPv6 listener
        // through 127.0.0.1.
        SocketAddress target = Peer(client.IsIPv6() ? "::1" : "127.0.0.1", port);
        // The connect can finish before the accept below, in this one thread, because the system
        // completes the handshake from the listen queue.
        ASSERT_EQ(ConnectSocket(s, target), 0) << szClient;
        SocketAddress peer;
        const SOCKET accepted = AcceptSocket(listener, &peer);
        ASSERT_NE(accepted, INVALID_SOCKET);
        EXPECT_EQ(peer.Unmapped().AddressText(), szClient);
        EXPECT_EQ(peer.Unmapped().Port(), LocalPort(s));
        CloseSocket(accepted);
        CloseSocket(s);
    }
    CloseSocket(listener);
}

}  // namespace
