// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <vector>

#include "server/ConnectionEvents.h"

// Hands every call on to several listeners, in the order they were added (the store, the
// clients registry, the console's client lines). Listeners are added before the run starts;
// the calls come under the run's lock, as ConnectionEvents says.
class ConnectionEventsFanOut final : public ConnectionEvents {
public:
    void Add(ConnectionEvents* pSink)
    {
        if (pSink != nullptr)
            m_sinks.push_back(pSink);
    }
    bool Empty() const { return m_sinks.empty(); }

    void RunStarted(std::uint16_t nPort, std::int64_t nTimeUs) override
    {
        for (ConnectionEvents* p : m_sinks)
            p->RunStarted(nPort, nTimeUs);
    }
    void RunStopped(std::int64_t nTimeUs) override
    {
        for (ConnectionEvents* p : m_sinks)
            p->RunStopped(nTimeUs);
    }
    void Opened(std::uint64_t nConnection, const PackageSender& sender, std::int64_t nTimeUs) override
    {
        for (ConnectionEvents* p : m_sinks)
            p->Opened(nConnection, sender, nTimeUs);
    }
    void Package(const PackageRecord& record) override
    {
        for (ConnectionEvents* p : m_sinks)
            p->Package(record);
    }
    void Closed(const ConnectionEnd& end) override
    {
        for (ConnectionEvents* p : m_sinks)
            p->Closed(end);
    }
    void Progress(const ConnectionProgress& progress) override
    {
        for (ConnectionEvents* p : m_sinks)
            p->Progress(progress);
    }
    void Refused(std::uint64_t nConnection, const PackageSender& sender, std::int64_t nTimeUs) override
    {
        for (ConnectionEvents* p : m_sinks)
            p->Refused(nConnection, sender, nTimeUs);
    }
    void CommandFailed(std::uint64_t nConnection, const char* pszWhy) override
    {
        for (ConnectionEvents* p : m_sinks)
            p->CommandFailed(nConnection, pszWhy);
    }

private:
    std::vector<ConnectionEvents*> m_sinks;
};
