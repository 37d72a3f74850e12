#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// The yardstick for the server: one thread that accepts clients on 127.0.0.1 and reads
// whole packages with blocking reads, throwing them away (and, as a responder, writing 10
// bytes back for each). Nothing is shown anywhere, so its rate is the ceiling for ours.
class CBaselineServer {
public:
    using Clock = std::chrono::steady_clock;

    explicit CBaselineServer(bool bRespond);
    ~CBaselineServer();
    CBaselineServer(const CBaselineServer&) = delete;
    CBaselineServer& operator=(const CBaselineServer&) = delete;

    std::uint16_t Port() const { return m_nPort; }
    // Starts serving; the run is done once `nExpected` packages have been read.
    void Start(long long nExpected);
    // Waits until the expected packages are read or `nTimeoutMs` passes; true when done.
    bool WaitDone(int nTimeoutMs);
    long long Received() const { return m_nReceived.load(); }
    // Valid once WaitDone has returned true.
    Clock::time_point DoneTime() const { return m_tDone; }

private:
    void Serve();
    bool ReadPackage(int s);
    void CountPackage();

    const bool m_bRespond;
    int m_sockListen = -1;
    std::uint16_t m_nPort = 0;
    long long m_nExpected = 0;
    std::atomic<long long> m_nReceived{0};
    std::atomic<bool> m_bExit{false};
    std::mutex m_mutex;
    std::condition_variable m_cvDone;
    bool m_bDone = false;
    Clock::time_point m_tDone;
    std::thread m_thread;
};
