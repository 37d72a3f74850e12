// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "platform/Socket.h"
#include "sender/PackageWriter.h"
#include "sender/SendSocket.h"

struct SendOptions;

using SendClock = std::chrono::steady_clock;

struct ClientResult {
    std::uint64_t nSent = 0;                 // packages written whole
    std::uint64_t nResponseBytes = 0;
    std::vector<std::uint32_t> latenciesUs;  // one per answered package with --wait-response
    std::string strError;                    // empty when every package went out
    SendClock::time_point finished;
};

// One connection that sends the configured packages, in order and in batches of
// --batch packages per write, on a non-blocking socket. A thread drives several of them: it
// waits for Events() on Fd() until Deadline(), then Steps.
class SendClient {
public:
    SendClient(const SendOptions& options, const SendTarget& target);
    ~SendClient();
    SendClient(const SendClient&) = delete;
    SendClient& operator=(const SendClient&) = delete;

    bool Connect();
    void Begin(SendClock::time_point start);
    bool Done() const { return m_phase == Phase::Done; }
    SOCKET Fd() const { return m_sock; }
    short Events() const;
    SendClock::time_point Deadline() const;
    void Step(short nReady, SendClock::time_point now);
    const ClientResult& Result() const { return m_result; }

private:
    enum class Phase { Pacing, Sending, Awaiting, Finishing, Done };

    void NextBatch(SendClock::time_point now);
    void BeginBatch();
    void WriteBatch();
    void BatchSent();
    void ReceiveResponse(SendClock::time_point now);
    int ReceiveArrived();
    bool DrainResponses();
    void ReceiveToEnd();
    void Fail(const char* pszStep, int nError);
    void Stop(std::string strError);

    const SendOptions& m_options;
    const SendTarget& m_target;
    SOCKET m_sock = INVALID_SOCKET;
    PackageWriter m_writer;
    std::size_t m_nPackageSize;
    std::vector<unsigned char> m_batch;
    std::vector<unsigned char> m_scratch;
    ClientResult m_result;
    Phase m_phase = Phase::Done;
    SendClock::time_point m_start;
    SendClock::time_point m_deadline;  // pacing: when the next package is due
    SendClock::time_point m_sent;
    std::uint64_t m_nBatchFirst = 0;  // packages sent before the batch
    std::size_t m_nBatchPackages = 0;
    std::size_t m_nDone = 0;          // bytes of the batch written
    std::size_t m_nGot = 0;           // response bytes for the batch
    std::uint64_t m_nDrainedAt = 0;
};
