// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "platform/Socket.h"
#include "platform/Wakeup.h"

namespace {

using Clock = std::chrono::steady_clock;

// Cuts off fractions of a millisecond, so 99.9 ms counts as 99. The lower limits in the tests
// leave room for this.
std::chrono::milliseconds Since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Adds the sockets one by one through SocketSetAdd, so duplicates and a full set are treated as
// they are elsewhere.
SocketSet MakeSet(std::initializer_list<SOCKET> sockets)
{
    SocketSet set;
    for (SOCKET s : sockets)
        SocketSetAdd(set, s);
    return set;
}

// Copies just the first fd_count entries; whatever lies behind them in the array is not part of
// the set.
std::vector<SOCKET> Members(const SocketSet& set)
{
    return std::vector<SOCKET>(set.fd_array, set.fd_array + set.fd_count);
}

TEST(SocketSet, KeepsOrderIgnoresDuplicatesAndStopsAt64)
{
    SocketSet set = MakeSet({7, 3, 9, 3});
    EXPECT_EQ(Members(set), (std::vector<SOCKET>{7, 3, 9}));
    for (SOCKET s = 100; s < 200; ++s)
        SocketSetAdd(set, s);
    ASSERT_EQ(set.fd_count, kSocketSetSize);
    // Three entries are already in, so 61 of the new ones fit: 100 to 160. The last slot holds 160
    // (100 + 64 - 4), and 161 is the first to be left out.
    EXPECT_EQ(set.fd_array[kSocketSetSize - 1], 100 + kSocketSetSize - 4);
    EXPECT_FALSE(SocketSetHas(set, 100 + kSocketSetSize - 3));
    EXPECT_TRUE(SocketSetHas(set, 9));
}

TEST(SocketSet, RemovalMovesLaterEntriesDown)
{
    SocketSet set = MakeSet({5, 6, 7, 8});
    SocketSetRemove(set, 6);
    EXPECT_EQ(Members(set), (std::vector<SOCKET>{5, 7, 8}));
    // Removing a socket that is not in the set changes nothing.
    SocketSetRemove(set, 42);
    SocketSetRemove(set, 8);
    EXPECT_EQ(Members(set), (std::vector<SOCKET>{5, 7}));
    SocketSetRemove(set, 5);
    SocketSetRemove(set, 7);
    EXPECT_EQ(set.fd_count, 0);

    SocketSet full;
    for (SOCKET s = 0; s < kSocketSetSize; ++s)
        SocketSetAdd(full, s);
    // With 0 gone the entries 1 to 63 move down one place, which frees the last slot for 500.
    SocketSetRemove(full, 0);
    SocketSetAdd(full, 500);
    EXPECT_EQ(full.fd_array[0], 1);
    EXPECT_EQ(full.fd_array[kSocketSetSize - 1], 500);
}

// A listener on a free loopback port with one accepted connection.
class LoopbackPair : public ::testing::Test {
protected:
    // Runs on one thread: the kernel completes the connection to a listening socket by itself, so
    // connect returns before AcceptSocket is called.
    void SetUp() override
    {
        m_sockListen = CreateTcpSocket();
        ASSERT_NE(m_sockListen, INVALID_SOCKET);
        // The port stays 0, which lets the kernel choose a free one. It is read back after the
        // bind, for the client to connect to.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(m_sockListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(ListenSocket(m_sockListen, 1), 0);
        addr.sin_port = htons(LocalPort(m_sockListen));
        m_sockClient = CreateTcpSocket();
        ASSERT_EQ(::connect(m_sockClient, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        sockaddr_in addrClient{};
        m_sockServer = AcceptSocket(m_sockListen, &addrClient);
        ASSERT_NE(m_sockServer, INVALID_SOCKET);
        EXPECT_EQ(AddressText(addrClient), "127.0.0.1");
        EXPECT_EQ(AddressPort(addrClient), LocalPort(m_sockClient));
    }

    // Also runs when an ASSERT in SetUp has failed, so some of the sockets may never have been
    // created.
    void TearDown() override
    {
        for (SOCKET s : {m_sockClient, m_sockServer, m_sockListen}) {
            if (s != INVALID_SOCKET)
                CloseSocket(s);
        }
    }

    SOCKET m_sockListen = INVALID_SOCKET;
    SOCKET m_sockClient = INVALID_SOCKET;
    SOCKET m_sockServer = INVALID_SOCKET;
};

TEST_F(LoopbackPair, TimesOutWithZeroAndEmptySets)
{
    SocketSet fdRead = MakeSet({m_sockListen, m_sockServer, m_sockClient});
    SocketSet fdException = fdRead;
    const auto start = Clock::now();
    EXPECT_EQ(WaitForSockets(&fdRead, nullptr, &fdException, 100), 0);
    // Slightly less than the 100 ms asked for, to allow for rounding.
    EXPECT_GE(Since(start).count(), 90);
    // After a timeout the sets are empty, so a caller cannot mistake leftover members for ready
    // ones.
    EXPECT_EQ(fdRead.fd_count, 0);
    EXPECT_EQ(fdException.fd_count, 0);
}

TEST_F(LoopbackPair, SetsKeepOnlyReadyMembersInOrder)
{
    ASSERT_EQ(SendSome(m_sockClient, "x", 1), 1);
    SocketSet fdRead = MakeSet({m_sockListen, m_sockClient, m_sockServer});
    SocketSet fdSend = MakeSet({m_sockServer, m_sockClient});
    SocketSet fdException = fdRead;
    // The result counts entries over the three sets: one readable and two writable sockets.
    EXPECT_EQ(WaitForSockets(&fdRead, &fdSend, &fdException, 5000), 3);
    EXPECT_EQ(Members(fdRead), (std::vector<SOCKET>{m_sockServer}));
    // The order is that of the set passed in, server before client, and not the order of the
    // descriptor numbers.
    EXPECT_EQ(Members(fdSend), (std::vector<SOCKET>{m_sockServer, m_sockClient}));
    EXPECT_EQ(fdException.fd_count, 0);
}

TEST_F(LoopbackPair, PendingConnectionAndPeerCloseAreReadable)
{
    // This connection is never accepted. It waits in the listener's queue, and that is what makes
    // the listener readable.
    const SOCKET sockSecond = CreateTcpSocket();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(LocalPort(m_sockListen));
    ASSERT_EQ(::connect(sockSecond, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    CloseSocket(m_sockClient);
    m_sockClient = INVALID_SOCKET;

    SocketSet fdRead = MakeSet({m_sockListen, m_sockServer});
    EXPECT_EQ(WaitForSockets(&fdRead, nullptr, nullptr, 5000), 2);
    EXPECT_EQ(Members(fdRead), (std::vector<SOCKET>{m_sockListen, m_sockServer}));
    char c;
    // A result of 0 is the end of the stream: the peer has closed and no data is left.
    EXPECT_EQ(ReceiveSome(m_sockServer, &c, 1), 0);
    CloseSocket(sockSecond);
}

TEST_F(LoopbackPair, UrgentDataIsAnException)
{
    // MSG_OOB marks the byte as urgent. Only the receiving end reports that as an exception, so
    // the client's socket must drop out of the set.
    ASSERT_EQ(::send(m_sockClient, "!", 1, MSG_OOB), 1);
    SocketSet fdException = MakeSet({m_sockClient, m_sockServer});
    EXPECT_EQ(WaitForSockets(nullptr, nullptr, &fdException, 5000), 1);
    EXPECT_EQ(Members(fdException), (std::vector<SOCKET>{m_sockServer}));
}

TEST_F(LoopbackPair, DescriptorNumbersAbove1024Work)
{
    // Beyond the 1024 descriptors that an fd_set for select can hold, so a wait built on one would
    // fail here.
    constexpr int kHighFd = 1500;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The limit is one more than the highest number allowed, so descriptor 1500 needs at least
    // 1501. The soft limit can be raised only up to the hard one; if that is too low, the test is
    // skipped.
    if (limit.rlim_cur <= kHighFd) {
        if (limit.rlim_max <= kHighFd)
            GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " is too low";
        limit.rlim_cur = kHighFd + 1;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    // Returns the lowest free descriptor from 1500 upwards. It refers to the same connection as
    // m_sockServer, which stays open.
    const SOCKET sockHigh = ::fcntl(m_sockServer, F_DUPFD_CLOEXEC, kHighFd);
    ASSERT_GE(sockHigh, kHighFd);

    SocketSet fdRead = MakeSet({m_sockListen, sockHigh});
    EXPECT_EQ(WaitForSockets(&fdRead, nullptr, nullptr, 50), 0);
    ASSERT_EQ(SendSome(m_sockClient, "ab", 2), 2);
    // The timeout above emptied the set, so it has to be filled again.
    fdRead = MakeSet({m_sockListen, sockHigh});
    EXPECT_EQ(WaitForSockets(&fdRead, nullptr, nullptr, 5000), 1);
    EXPECT_EQ(Members(fdRead), (std::vector<SOCKET>{sockHigh}));
    // The fixture does not know about the duplicate, so it is closed here.
    CloseSocket(sockHigh);
}

TEST_F(LoopbackPair, SendToClosedPeerFailsWithoutSignal)
{
    CloseSocket(m_sockServer);
    m_sockServer = INVALID_SOCKET;
    // The first sends may still be accepted locally; the peer's reset makes a later one fail.
    char block[4096] = {};
    int nResult = 0;
    const auto start = Clock::now();
    // Ends at the first failure, or after five seconds if none comes. An unhandled SIGPIPE would
    // end the whole test program at this point.
    while (nResult >= 0 && Since(start).count() < 5000)
        nResult = SendSome(m_sockClient, block, sizeof block);
    // Read straight after the failed send, before another call can change it.
    const int nError = LastSocketError();
    EXPECT_EQ(nResult, SOCKET_ERROR);
    // Which error comes depends on timing: ECONNRESET reports the reset itself, EPIPE a send on a
    // connection already known to be closed.
    EXPECT_TRUE(nError == EPIPE || nError == ECONNRESET) << nError;
}

TEST(WaitForSockets, ClosedDescriptorIsAnError)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    // The number belonged to the pipe a moment ago and is now closed. The wait has to report that
    // at once and not sit out its timeout.
    SocketSet fdRead = MakeSet({fds[0]});
    EXPECT_EQ(WaitForSockets(&fdRead, nullptr, nullptr, 1000), -1);
    EXPECT_EQ(LastSocketError(), EBADF);
}

TEST(WaitForSockets, WakeDescriptorEndsTheWaitUncounted)
{
    Wakeup wakeup;
    ASSERT_GE(wakeup.Fd(), 0);
    // The signal may come before or after the wait begins. Both must work, because the wakeup
    // stays set until it is drained.
    std::thread waker([&wakeup] { wakeup.Signal(); });
    SocketSet fdRead;
    const auto start = Clock::now();
    // Returns 0 as a timeout does, so the result alone does not tell a caller that it was woken.
    // The time limit below shows that the wait ended early.
    EXPECT_EQ(WaitForSockets(&fdRead, nullptr, nullptr, 20000, wakeup.Fd()), 0);
    EXPECT_LT(Since(start).count(), 10000);
    waker.join();

    // Without this the descriptor would still be readable and the next wait would return at once.
    wakeup.Drain();
    EXPECT_EQ(WaitForSockets(&fdRead, nullptr, nullptr, 30, wakeup.Fd()), 0);
    EXPECT_GE(Since(start).count(), 25);
}

// Does nothing, but has to be installed: by default SIGALRM ends the process, whereas with a
// handler it merely interrupts a blocking call.
void OnAlarm(int) {}

TEST(WaitForSockets, SignalDoesNotCutTheWaitShort)
{
    struct sigaction action{};
    action.sa_handler = OnAlarm;
    ASSERT_EQ(::sigaction(SIGALRM, &action, nullptr), 0);
    itimerval timer{};
    // Fires every 20 ms, so the 200 ms wait is interrupted about ten times and has to carry on
    // with the time that remains.
    timer.it_value.tv_usec = 20000;
    timer.it_interval.tv_usec = 20000;
    ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);

    SocketSet fdRead;
    const auto start = Clock::now();
    const int nReady = WaitForSockets(&fdRead, nullptr, nullptr, 200);
    const auto elapsed = Since(start);
    // A zero timer switches the alarm off, so that it does not interrupt the tests that follow.
    timer = {};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    EXPECT_EQ(nReady, 0);
    EXPECT_GE(elapsed.count(), 190);
}

TEST(TickCount, FollowsAMonotonicMillisecondClock)
{
    const std::uint32_t dwFirst = GetTickCount();
    ::poll(nullptr, 0, 50);
    // Unsigned subtraction gives the right difference even if the counter wraps: from 0xFFFFFFF0
    // to 0x22 is 0x32, or 50 ms.
    const std::uint32_t dwElapsed = GetTickCount() - dwFirst;
    EXPECT_GE(dwElapsed, 49u);
    EXPECT_LT(dwElapsed, 10000u);
    EXPECT_EQ(SocketStartup(), 0);
}

}  // namespace
