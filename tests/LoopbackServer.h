// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/Socket.h"
#include "server/ListenSocket.h"
#include "server/ServerThread.h"
#include "server/WorkerRun.h"

// One worker run on its own thread, listening on a free loopback port, stopped the way the
// stop button does it (flag, then wake-up).
class LoopbackServer {
public:
    LoopbackServer(WindowOps& ops, ServerTimings timings, ConnectionEvents* pEvents = nullptr)
    {
        const ListenResult listen = OpenListenSocket(0, stderr);
        if (listen.sock == INVALID_SOCKET)
            return;
        m_port = LocalPort(listen.sock);
        ServerThreadArgs parts;
        parts.pOps = &ops;
        parts.timings = timings;
        parts.pEvents = pEvents;
        if (m_worker.Start(listen.sock, parts).pszFailedStep != nullptr) {
            CloseSocket(listen.sock);
            m_port = 0;
        }
    }
    ~LoopbackServer() { Stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // 0 when the listening socket could not be opened.
    std::uint16_t Port() const { return m_port; }

    void Stop()
    {
        m_worker.RequestStop();
        m_worker.Join();
    }

private:
    WorkerRun m_worker;
    std::uint16_t m_port = 0;
};
