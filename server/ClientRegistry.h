// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: fed under the run's lock as ConnectionEvents; read by the GUI thread. Its own
// mutex is taken alone, only to copy a few numbers; it never waits.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/ConnectionEvents.h"

// One connection of the session as the Clients window shows it.
struct ClientInfo {
    std::uint64_t nConnection = 0;
    PackageSender sender;
    std::int64_t nOpenedUs = 0;
    ConnectionTotals totals;
    std::size_t nUnfinished = 0;
    std::int64_t nLastPackageUs = 0;
    bool bOpen = true;
    CloseReason reason = CloseReason::Stop;
};

// A command that the worker could not carry out.
struct ClientCommandFailure {
    std::uint64_t nConnection = 0;
    std::string why;
};

// The session's connections with their live counts, fed by the worker and read by the GUI
// with Snapshot; every call holds the lock only to copy a few numbers. The closed ones stay
// until ClearClosed; beyond kMaxClosed the oldest closed ones are forgotten.
class ClientRegistry final : public ConnectionEvents {
public:
    static constexpr std::size_t kMaxClosed = 10000;

    void RunStarted(std::uint16_t, std::int64_t) override {}
    void RunStopped(std::int64_t) override {}
    void Opened(std::uint64_t nConnection, const PackageSender& sender, std::int64_t nTimeUs) override;
    void Package(const PackageRecord&) override {}
    void Closed(const ConnectionEnd& end) override;
    void Progress(const ConnectionProgress& progress) override;
    void CommandFailed(std::uint64_t nConnection, const char* pszWhy) override;

    // Every connection, in the order of their numbers.
    void Snapshot(std::vector<ClientInfo>& clients) const;
    void ClearClosed();
    void TakeFailures(std::vector<ClientCommandFailure>& failures);

private:
    void ForgetOldestClosed();

    mutable std::mutex m_mutex;
    std::map<std::uint64_t, ClientInfo> m_clients;
    std::size_t m_nClosed = 0;
    std::vector<ClientCommandFailure> m_failures;
};
