// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Accepting for the whole run, on the thread that called ServerThread: each connection is
// counted, shown and handed to the worker with the fewest clients. The stop, the window's
// closing and the operator's commands reach the workers from here; a command goes to the
// worker that holds its connection. It takes the run's lock (RunShared::Locked) to count and
// show a connection, where the window's operations may wait while their queue is full, and
// an inbox's lock, alone, to hand a connection or a command over. A peer that the allow-list
// does not name is reset here, before a byte of it is read, and never reaches a worker.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Socket.h"
#include "protocol/RowTexts.h"
#include "server/ClientCommands.h"
#include "server/RefusalLog.h"
#include "server/RunShared.h"

class Acceptor {
public:
    Acceptor(RunShared& shared, std::vector<std::unique_ptr<WorkerInbox>>& inboxes);

    // Until a stop request or the window's closing; then every inbox is closed.
    void Run();
    // Until every worker has ended, passing on the window's closing meanwhile.
    void WaitForWorkers();
    // Hands each queued command to the worker that holds its connection, or tells it failed.
    void RouteCommands();

private:
    using Locked = RunShared::Locked;

    bool Exit() const { return m_shared.Exit(); }
    bool Abandon() const { return m_shared.Abandon(); }
    int WaitTimeoutMs() const;
    bool ListenerResting();
    bool Wait(bool bListen, int nTimeoutMs);
    void AcceptQueued();
    bool Accept();
    void Refuse(SOCKET s, const SocketAddress& addrClient);
    void HandOver(SOCKET s, const SocketAddress& addrClient);
    WorkerInbox& LeastBusyInbox(int& nWorker);
    void RouteCommand(ClientCommand& command);
    void WakeWorkers(bool bClose);

    RunShared& m_shared;
    std::vector<std::unique_ptr<WorkerInbox>>& m_inboxes;
    SOCKET m_sockListen;
    wchar_t szStatus[kTextBufSize] = {};
    std::vector<ClientCommand> m_commands;
    RefusalLog m_refusals;
    bool m_bAcceptResting = false;
    std::uint32_t m_dwAcceptRestStart = 0;
};
