#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "platform/Socket.h"
#include "platform/Wakeup.h"
#include "server/ListenSocket.h"
#include "server/ServerThread.h"

// One worker run on its own thread, listening on a free loopback port, stopped the way the
// stop button does it (flag, then wake-up).
class LoopbackServer {
public:
    LoopbackServer(WindowOps& ops, ServerTimings timings, SessionSink* pSession = nullptr)
    {
        const ListenResult listen = OpenListenSocket(0, stderr);
        m_port = listen.sock == INVALID_SOCKET ? 0 : LocalPort(listen.sock);
        m_args = ServerThreadArgs{listen.sock, &m_bExit, &m_bAbandon, &m_wake, &ops, timings};
        m_args.pSession = pSession;
        if (listen.sock != INVALID_SOCKET)
            m_thread = std::thread([this] { ServerThread(m_args); });
    }
    ~LoopbackServer() { Stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // 0 when the listening socket could not be opened.
    std::uint16_t Port() const { return m_port; }

    void Stop()
    {
        m_bExit = 1;
        m_wake.Signal();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<int> m_bExit{0};
    std::atomic<bool> m_bAbandon{false};
    Wakeup m_wake;
    ServerThreadArgs m_args;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};
