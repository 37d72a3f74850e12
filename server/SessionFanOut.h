#pragma once

#include <vector>

#include "server/SessionSink.h"

// Hands every call on to several sinks, in the order they were added (the store, the
// clients registry, the console's client lines). Sinks are added before the run starts.
class SessionFanOut final : public SessionSink {
public:
    void Add(SessionSink* pSink)
    {
        if (pSink != nullptr)
            m_sinks.push_back(pSink);
    }
    bool Empty() const { return m_sinks.empty(); }

    void RunStarted(std::uint16_t nPort, std::int64_t nTimeUs) override
    {
        for (SessionSink* p : m_sinks)
            p->RunStarted(nPort, nTimeUs);
    }
    void RunStopped(std::int64_t nTimeUs) override
    {
        for (SessionSink* p : m_sinks)
            p->RunStopped(nTimeUs);
    }
    void Opened(std::uint64_t nConnection, const PackageSender& sender, std::int64_t nTimeUs) override
    {
        for (SessionSink* p : m_sinks)
            p->Opened(nConnection, sender, nTimeUs);
    }
    void Package(const PackageRecord& record) override
    {
        for (SessionSink* p : m_sinks)
            p->Package(record);
    }
    void Closed(const ConnectionEnd& end) override
    {
        for (SessionSink* p : m_sinks)
            p->Closed(end);
    }
    void Progress(const ConnectionProgress& progress) override
    {
        for (SessionSink* p : m_sinks)
            p->Progress(progress);
    }
    void CommandFailed(std::uint64_t nConnection, const char* pszWhy) override
    {
        for (SessionSink* p : m_sinks)
            p->CommandFailed(nConnection, pszWhy);
    }

private:
    std::vector<SessionSink*> m_sinks;
};
