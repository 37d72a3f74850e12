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

// One connection that sends the configured packages, on a thread of its own.
class SendClient {
public:
    SendClient(const SendOptions& options, const sockaddr_in& addr);
    ~SendClient();
    SendClient(const SendClient&) = delete;
    SendClient& operator=(const SendClient&) = delete;

    bool Connect();
    void Run(SendClock::time_point start);
    const ClientResult& Result() const { return m_result; }

private:
    bool SendPackage(const std::vector<unsigned char>& bytes);
    bool SendAll(const unsigned char* p, std::size_t nLen);
    bool AwaitResponse();
    bool DrainResponses();
    void FinishConnection();
    bool Fail(const char* pszStep, int nError);

    const SendOptions& m_options;
    sockaddr_in m_addr;
    SOCKET m_sock = INVALID_SOCKET;
    PackageWriter m_writer;
    std::vector<unsigned char> m_scratch;
    ClientResult m_result;
};
