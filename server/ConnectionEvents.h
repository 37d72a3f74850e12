// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/PackageCheck.h"
#include "protocol/PackageRecord.h"

// Why a connection ended.
enum class CloseReason {
    PeerClosed,    // the client closed its end
    PeerReset,     // the client reset the connection
    Error,         // a receive or send failed otherwise
    Deadline,      // a package did not arrive whole in time
    Urgent,        // urgent data came
    Stop,          // the server stopped
    Disconnected,  // the operator closed it
    ResetByUser,   // the operator reset it
    NotAllowed,    // the allow-list refused it at once, before a byte was read
};

// "closed by peer", "reset", "error", "deadline", "urgent data", "stop", "disconnected",
// "reset by user", "not allowed".
const char* CloseReasonText(CloseReason reason);

// What went over one connection so far.
struct ConnectionTotals {
    std::uint64_t nPackages = 0;
    std::uint64_t nBytesIn = 0;
    std::uint64_t nBytesOut = 0;  // response bytes sent
    CheckCounts checks;           // what the package-number checks found
};

// The end of a connection. The unfinished bytes are those of a package that had begun but
// not ended (header and at most kMaxDataInBuf data bytes); they are valid during the call.
struct ConnectionEnd {
    std::uint64_t nConnection = 0;
    CloseReason reason = CloseReason::Stop;
    std::int64_t nTimeUs = 0;
    ConnectionTotals totals;
    const unsigned char* pUnfinished = nullptr;
    std::size_t nUnfinished = 0;
};

// How far a connection has come, told after every receive and send that changed it.
struct ConnectionProgress {
    std::uint64_t nConnection = 0;
    ConnectionTotals totals;
    std::size_t nUnfinished = 0;     // bytes of a package that has begun but not ended
    std::int64_t nLastPackageUs = 0;  // arrival of its newest package, 0 for none yet
};

// The port for every connection event of a run: the session store, the Clients registry and
// the console's client lines listen here. The contract for an implementation:
// - it is called under the run's lock (RunShared), one call at a time, from the run's
//   accepting and receiving threads, and each connection's calls come in the order they
//   happen (Opened, Package and Progress, Closed);
// - it copies what it needs and returns: the pointers it is given are valid only during the
//   call;
// - it must not wait, since every worker waits for the lock meanwhile. The session store
//   and the registry push onto queues that never block; a sink that can block stalls the
//   whole run. The console's client lines are the one exception: they wait for room in
//   the console's writer, as its rows do, so that no line is lost.
// Connections are numbered 1, 2, 3 ... over the life of the process. Times are wall-clock
// microseconds since the epoch.
class ConnectionEvents {
public:
    virtual ~ConnectionEvents() = default;
    virtual void RunStarted(std::uint16_t nPort, std::int64_t nTimeUs) = 0;
    virtual void RunStopped(std::int64_t nTimeUs) = 0;
    virtual void Opened(std::uint64_t nConnection, const PackageSender& sender,
                        std::int64_t nTimeUs) = 0;
    // record.nConnection names the connection; record.nArrivalUs is its arrival time.
    virtual void Package(const PackageRecord& record) = 0;
    virtual void Closed(const ConnectionEnd& end) = 0;
    // Live counts, for whoever shows connections as they run.
    virtual void Progress(const ConnectionProgress&) {}
    // A connection the allow-list refused: reset at once, never served. Only the session's
    // record takes it; the live views would drown in a flood of them.
    virtual void Refused(std::uint64_t /*nConnection*/, const PackageSender& /*sender*/,
                         std::int64_t /*nTimeUs*/) {}
    // An operator's command for a connection that could not be carried out, and why.
    virtual void CommandFailed(std::uint64_t /*nConnection*/, const char* /*pszWhy*/) {}
};
