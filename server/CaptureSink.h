// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: called by the run's threads under the run's lock (RunShared::Locked). The
// recorder's implementation copies into a bounded queue and may wait there while it is full:
// intended back-pressure, which holds every worker until its writer catches up.

#include <array>
#include <cstddef>
#include <cstdint>

// One client connection as a capture sees it: both ends, IPv4 addresses and ports in host
// byte order (or, when bIPv6, the IPv6 addresses as their 16 bytes), and a number that no
// other connection of the process has.
struct CaptureConnection {
    std::uint64_t nId = 0;
    std::uint32_t nClientAddress = 0;
    std::uint16_t nClientPort = 0;
    std::uint32_t nServerAddress = 0;
    std::uint16_t nServerPort = 0;
    bool bIPv6 = false;
    std::array<unsigned char, 16> client6{};
    std::array<unsigned char, 16> server6{};
};

// How a connection ended, as seen on the wire.
enum class CaptureClose {
    PeerClosed,    // the client's FIN, then the server's
    PeerReset,     // the client's RST
    ServerClosed,  // the server closed first: its FIN
};

// What the server tells a recording of the traffic, one call at a time from the run's
// receiving threads, each connection's calls in wire order.
// Times are wall-clock microseconds since the epoch. A connection may show up first in any
// call (recording can begin while it is open).
class CaptureSink {
public:
    virtual ~CaptureSink() = default;
    virtual void Opened(const CaptureConnection& conn, std::int64_t nTimeUs) = 0;
    virtual void Received(const CaptureConnection& conn, const unsigned char* pData,
                          std::size_t nSize, std::int64_t nTimeUs) = 0;
    virtual void Sent(const CaptureConnection& conn, const unsigned char* pData,
                      std::size_t nSize, std::int64_t nTimeUs) = 0;
    virtual void Closed(const CaptureConnection& conn, CaptureClose how, std::int64_t nTimeUs) = 0;

    // Whether Received and Sent would record anything now; any thread, without the run's
    // lock. While it says no, the run leaves those calls out, and does not take its lock for
    // them.
    virtual bool Recording() const { return true; }
};
