// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One receive worker of a run, on a thread of its own: it receives, frames, answers and
// closes its own clients, and carries out the operator's commands for them. Its clients'
// state is touched by this thread only (asserted in debug builds). It takes its inbox's lock
// to take what the acceptor handed over, and the run's lock (RunShared::Locked) for every
// call into the window's operations, the capture and the connection events; of those, the
// window's operations, the capture and the console's client lines may wait under it while
// their queue is full (see RunShared.h). Before that lock it may wait for a set of rows from
// the window's or the console's operations, and holds nothing then.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"
#include "protocol/PackageFramer.h"
#include "protocol/ResponseRules.h"
#include "protocol/StreamTable.h"
#include "server/CaptureSink.h"
#include "server/ClientAnswers.h"
#include "server/ClientCommands.h"
#include "server/ConnectionEvents.h"
#include "server/RunShared.h"
#include "server/WindowOps.h"

// What the worker keeps for one entry of fdSocket.
struct ClientState {
    PackageFramer framer;               // the unfinished package
    std::uint32_t dwFirstByteTick = 0;  // when the unfinished package's first byte came
    int nPending = 0;                   // packages read since the last write test
    ClientAnswers answers;
    bool bReadingHeld = false;       // not read from: it is owed too much
    std::uint32_t dwHeldTick = 0;    // since when
    PackageSender sender;
    std::uint64_t nConnection = 0;
    ConnectionTotals totals;
    std::int64_t nLastPackageUs = 0;
    CaptureConnection conn;
    StreamTable streams;  // the package-number checks of its streams
};

// What one receive did for a client.
enum class Took { Bytes, Nothing, Closed };

// Entry 0 of fdSocket is the inbox's wake descriptor, the clients handed to the worker follow
// in the order they came, and m_clients[i] belongs to entry i.
class ServerWorker {
public:
    ServerWorker(RunShared& shared, WorkerInbox& inbox);

    // On the worker's own thread, until the run ends for it.
    void Run();

private:
    using Locked = RunShared::Locked;

    bool Exit() const { return m_shared.Exit(); }
    bool Abandon() const { return m_shared.Abandon(); }
    bool OnOwnThread() const { return std::this_thread::get_id() == m_owner; }
    std::uint32_t DeadlineMs() const;
    void HoldReading(ClientState& client, std::uint32_t dwNow);
    bool PastDeadline(const ClientState& client, std::uint32_t dwNow) const;

    void BuildSets();
    int WaitTimeoutMs() const;
    void Pass();
    void ServeEntry(int nEntry);
    void ServeClient(int nEntry);
    bool TakeInbox();
    void RefuseLeftCommands();
    bool ReceiveUpToUrgentMark(int nEntry);
    Took Receive(int nEntry);
    bool TakeChunk(int nEntry, int nSize);
    void ShowRows(const Locked& lock, ClientState& client, const unsigned char* pChunk,
                  int nSize, std::int64_t nArrivalUs, std::uint32_t dwTick);
    int NextInterval(const Locked& lock, std::uint32_t dwTick);
    std::int64_t RowArrivalUs(const Locked& lock, std::int64_t nArrivalUs);
    bool WriteTest(int nEntry);
    int SendResponses(int nEntry, std::int64_t nNowUs, const unsigned char* pChunk = nullptr,
                      int nSize = 0);
    void PrepareRows(ClientState& client, const unsigned char* pChunk, int nSize,
                     int nPackages);
    void ReleaseDueAnswers();
    int SendPiece(SOCKET s, ClientState& client, const unsigned char* p, std::size_t n,
                  std::int64_t nNowUs);
    void TellOwedReceive(const Locked& lock);
    void TellProgress(const ClientState& client);
    void TellProgress(const Locked& lock, const ClientState& client);
    void RefreshRules();
    void RunCommands();
    void RunCommand(const ClientCommand& command);
    int FindEntry(std::uint64_t nConnection) const;
    void CloseExpired();
    bool MayRest() const;
    void RestAfterLightPass();
    void CloseAfterStopGrace();
    void Close(int nEntry, CloseReason reason);
    void TellClosed(const Locked& lock, const ClientState& client, CloseReason reason);
    void AddClient(const HandedOver& handed);
    void OpenCapture(const Locked& lock, SOCKET s, ClientState& client);
    void CloseAll();

    RunShared& m_shared;
    WorkerInbox& m_inbox;
    std::thread::id m_owner;

    SocketSet fdSocket;
    SocketSet fdRead;
    SocketSet fdSend;
    SocketSet fdException;
    ClientState m_clients[kSocketSetSize];
    const int m_nReadAheadSize;  // what one receive may bring from one client in one pass
    // Every receive lands here; what a client's turn leaves unfinished moves to its framer.
    std::unique_ptr<unsigned char[]> m_pReadAhead;
    bool m_bAbandoned = false;
    // The receive being handled, while the capture has not yet been told of it.
    struct OwedReceive {
        const CaptureConnection* pConn = nullptr;
        const unsigned char* pData = nullptr;
        std::size_t nSize = 0;
        std::int64_t nTimeUs = 0;
    };
    OwedReceive m_owedReceive;
    int m_nPassPackages = 0;  // packages completed in this pass, over all clients

    std::shared_ptr<const ResponseRules> m_pRules;  // none: the zero bytes
    std::uint64_t m_nRulesSeen = 0;
    std::vector<HandedOver> m_handed;
    std::vector<ClientCommand> m_commands;
    unsigned char m_reply[kMaxReplySize];
    // What PrepareRows made for the packages of the chunk being shown, if anything.
    PreparedRows* m_pRows = nullptr;
    std::vector<PackageCheck> m_rowChecks;  // of the set's rows
    bool m_bRowsWaited = false;  // the last receive's rows waited for the run's lock
    bool m_bInboxClosed = false;  // the acceptor has stopped and everything it handed is in
    bool m_bStopSeen = false;
    std::uint32_t m_dwStopTick = 0;
};
