// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: called under the run's lock as ConnectionEvents. Its lines wait for room in the
// console's writer, as the rows do, so that they stay in order with them and none is lost:
// the one listener that may wait, and only while standard error is not read.

#include <string>

#include "server/ConnectionEvents.h"

class CConsoleWriter;

// The console's lines about connections, on standard error in order with the status lines:
// "Client 3 connected: 127.0.0.1:40112" at the accept and
// "Client 3 left: 12 packages, 340 bytes" at the end, followed by
// "; 7 unfinished bytes: 03 00 70 75 6D 70 00" when a package had begun but not ended (the
// first 32 bytes in hex, then " ..."). Called on the worker thread.
class CConsoleClientLines final : public ConnectionEvents {
public:
    explicit CConsoleClientLines(CConsoleWriter& writer) : m_writer(writer) {}

    void RunStarted(std::uint16_t, std::int64_t) override {}
    void RunStopped(std::int64_t) override {}
    void Opened(std::uint64_t nConnection, const PackageSender& sender, std::int64_t) override;
    void Package(const PackageRecord&) override {}
    void Closed(const ConnectionEnd& end) override;

    // The line for `end`, without its line break.
    static std::string LeftLine(const ConnectionEnd& end);

private:
    CConsoleWriter& m_writer;
};
