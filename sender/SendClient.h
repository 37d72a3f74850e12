#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "PackageWriter.h"
#include "Socket.h"

struct SendOptions;

using SendClock = std::chrono::steady_clock;

struct ClientResult {
    std::uint64_t nSent = 0;
    std::uint64_t nResponseBytes = 0;
    std::vector<std::uint32_t> latenciesUs;  // one per answered package with --wait-response
    std::string strError;                    // empty when every package went out
    SendClock::time_point finished;
};

// One connection that sends the configured packages, in order, on a non-blocking socket. A
// thread drives several of them: it waits for Events() on Fd() until Deadline(), then Steps.
class SendClient {
public:
    SendClient(const SendOptions& options, const sockaddr_in& addr);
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

    void NextPackage(SendClock::time_point now);
    void BeginPackage();
    void SendSome();
    void PackageSent();
    void ReceiveResponse(SendClock::time_point now);
    int ReceiveArrived();
    bool DrainResponses();
    void ReceiveToEnd();
    void Fail(const char* pszStep, int nError);
    void Stop(std::string strError);

    const SendOptions& m_options;
    sockaddr_in m_addr;
    SOCKET m_sock = INVALID_SOCKET;
    PackageWriter m_writer;
    std::vector<unsigned char> m_scratch;
    ClientResult m_result;
    Phase m_phase = Phase::Done;
    SendClock::time_point m_start;
    SendClock::time_point m_deadline;  // pacing: when the next package is due
    SendClock::time_point m_sent;
    const std::vector<unsigned char>* m_pPackage = nullptr;
    std::size_t m_nDone = 0;
    int m_nGot = 0;
};
