// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the threads of one run share: the acceptor (the thread that called ServerThread) and
// the receive workers. There is one lock, the run's lock, and the merge point is under it:
// everything that reaches the window, the recording or the connection events goes through
// here, in the order the threads get to it; that is where the Index and the interval are
// counted, over every client of every worker.
//
// The lock is held through a RunShared::Locked token. What only its holder may touch (the
// counters in Guarded, the window's operations, the row appender, the capture sink and the
// connection events) is reached through accessors that take the token, so a call without
// the lock does not compile. Under the lock a thread only counts, copies and hands on: it
// never takes another lock of the run's and never waits for a client. The window's and the
// console's rows are mostly made ready before it (WindowOps::BeginRows): under it each then
// only takes its place in the order, and the receive's set goes on as one entry. Three sinks
// may wait under it while their bounded queue is full: the window's operations (the dialog's
// queue to the GUI thread, or the console's writer), the capture recording, and the console's
// client lines (behind the same writer). That holds every worker back until the slow reader
// catches up: intended back-pressure, so that nothing is lost. The other connection events
// (the session store, the Clients registry) never wait.
//
// Each worker's inbox (WorkerInbox) has a lock of its own, taken alone, never under the run's.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Socket.h"
#include "platform/SocketAddress.h"
#include "platform/Wakeup.h"
#include "server/ClientCommands.h"
#include "server/PackageRowAppender.h"
#include "server/ServerThreadArgs.h"

class CaptureSink;
class ConnectionEvents;
class PreparedRows;
class ResponseRulesSlot;
class WindowOps;

class RunShared {
public:
    // Holds the run's lock for as long as it lives.
    class Locked {
    public:
        explicit Locked(RunShared& shared) : m_lock(shared.m_mutex) {}
        // The same, telling whether another thread held the lock first.
        Locked(RunShared& shared, bool& bWaited)
            : m_lock(shared.m_mutex, std::try_to_lock)
        {
            bWaited = !m_lock.owns_lock();
            if (bWaited)
                m_lock.lock();
        }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        std::unique_lock<std::mutex> m_lock;
    };

    // The run's counters, under the lock.
    struct Guarded {
        int nPackageIndex = 0;
        std::uint32_t dwLastTick = 0;
        std::int64_t nLastArrivalUs = 0;  // of the newest row
        int nClients = 0;                 // over all workers
        int nWorkersEnded = 0;
        // Which worker holds each open connection, for the operator's commands: entered at
        // the hand-over, removed at the close.
        std::unordered_map<std::uint64_t, int> owners;
    };

    explicit RunShared(const ServerThreadArgs& args);
    RunShared(const RunShared&) = delete;
    RunShared& operator=(const RunShared&) = delete;

    // Any thread, without the lock.
    bool Exit() const { return m_args.pbExit->load() != 0; }
    bool Abandon() const { return m_args.pbAbandon != nullptr && m_args.pbAbandon->load(); }
    const ServerTimings& Timings() const { return m_args.timings; }
    SOCKET ListenSocket() const { return m_args.sockListen; }
    Wakeup* FrontEndWakeup() const { return m_args.pWakeup; }
    ResponseRulesSlot* Rules() const { return m_args.pRules; }
    ClientCommandQueue* Commands() const { return m_args.pCommands; }
    const AllowList* Allow() const { return m_args.pAllow; }
    bool HasCapture() const { return m_args.pCapture != nullptr; }
    // The capture takes what is received and sent now (CaptureSink::Recording).
    bool Capturing() const;
    bool HasEvents() const { return m_args.pEvents != nullptr; }
    // The window's operations that any thread may call at any time.
    int GetCheck(int nId) const;
    int ReceiveSize() const;
    PreparedRows* BeginRows(std::size_t nRows, std::size_t nBytes) const;
    // A worker closed a client or ended.
    Wakeup& WakeAccept() { return m_wakeAccept; }

    // Under the lock.
    Guarded& State(const Locked&) { return m_state; }
    WindowOps& Ops(const Locked&) { return *m_args.pOps; }
    PackageRowAppender& Appender(const Locked&) { return m_appender; }
    CaptureSink* Capture(const Locked&) const { return m_args.pCapture; }
    ConnectionEvents* Events(const Locked&) const { return m_args.pEvents; }

    // Takes the lock.
    void TellCommandFailed(std::uint64_t nConnection, const char* pszWhy);

private:
    const ServerThreadArgs& m_args;
    std::mutex m_mutex;
    Guarded m_state;
    PackageRowAppender m_appender;
    Wakeup m_wakeAccept;
};

// A connection that the acceptor hands to a worker.
struct HandedOver {
    SOCKET s = INVALID_SOCKET;
    SocketAddress addrClient;  // unmapped: an IPv4 peer of a dual-stack socket as IPv4
    std::uint64_t nConnection = 0;
};

// A worker's connections from the acceptor, and the operator's commands for them, waiting
// to be taken into its set; the acceptor pushes, the worker swaps them out, each under
// `mutex`. Closed once the acceptor has stopped: no connection comes after that. Once the
// worker has ended, a command is refused here instead.
struct WorkerInbox {
    std::mutex mutex;
    std::vector<HandedOver> queued;
    std::vector<ClientCommand> commands;
    bool bClosed = false;
    bool bEnded = false;
    Wakeup wake;
    std::atomic<int> nClients{0};  // the worker's, for the acceptor's choice
};
