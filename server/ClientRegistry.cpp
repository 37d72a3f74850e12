// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/ClientRegistry.h"

// Keeps one entry per connection number in an ordered map, all under one mutex. An entry starts
// open, takes running totals as they come, and is marked closed with its final figures rather than
// erased, so a reader can still copy it out. Failed commands gather in a separate list until
// taken.
void ClientRegistry::Opened(std::uint64_t nConnection, const PackageSender& sender,
                            std::int64_t nTimeUs)
{
    ClientInfo info;
    info.nConnection = nConnection;
    info.sender = sender;
    info.nOpenedUs = nTimeUs;
    std::lock_guard lock(m_mutex);
    m_clients[nConnection] = info;
}

void ClientRegistry::Closed(const ConnectionEnd& end)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_clients.find(end.nConnection);
    // A second close is ignored, so m_nClosed counts each closed entry once.
    if (it == m_clients.end() || !it->second.bOpen)
        return;
    it->second.bOpen = false;
    it->second.reason = end.reason;
    it->second.totals = end.totals;
    it->second.nUnfinished = end.nUnfinished;
    // With 10000 closed entries kept, the next close makes 10001 and drops one.
    if (++m_nClosed > kMaxClosed)
        ForgetOldestClosed();
}

void ClientRegistry::Progress(const ConnectionProgress& progress)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_clients.find(progress.nConnection);
    if (it == m_clients.end())
        return;
    it->second.totals = progress.totals;
    it->second.nUnfinished = progress.nUnfinished;
    // Zero means no package yet and must not wipe a known arrival time.
    if (progress.nLastPackageUs != 0)
        it->second.nLastPackageUs = progress.nLastPackageUs;
}

void ClientRegistry::CommandFailed(std::uint64_t nConnection, const char* pszWhy)
{
    std::lock_guard lock(m_mutex);
    m_failures.push_back({nConnection, pszWhy});
}

void ClientRegistry::Snapshot(std::vector<ClientInfo>& clients) const
{
    clients.clear();
    std::lock_guard lock(m_mutex);
    clients.reserve(m_clients.size());
    for (const auto& [nConnection, info] : m_clients)
        clients.push_back(info);
}

void ClientRegistry::ClearClosed()
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_clients, [](const auto& item) { return !item.second.bOpen; });
    m_nClosed = 0;
}

void ClientRegistry::TakeFailures(std::vector<ClientCommandFailure>& failures)
{
    failures.clear();
    std::lock_guard lock(m_mutex);
    failures.swap(m_failures);
}

// The caller must hold m_mutex. Oldest means lowest number, by map order: if 7 closed before 3, 3
// goes first.
void ClientRegistry::ForgetOldestClosed()
{
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (!it->second.bOpen) {
            m_clients.erase(it);
            --m_nClosed;
            return;
        }
    }
}
