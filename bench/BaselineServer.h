// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The yardsticks for the server: readers on 127.0.0.1 that throw the packages away (and, as
// responders, write 10 bytes back for each), with one thread per client.
// - Minimal: two blocking receives per package, the 24-byte header and then its data, each
//   with MSG_WAITALL; no poll. What the simplest correct reader gets.
// - Limit: one receive of up to 256 KiB per call and the headers walked in place; nothing
//   else is done with the bytes. The ceiling of what a reader can take in.
enum class ReaderKind { Minimal, Limit };

class CBaselineServer {
public:
    using Clock = std::chrono::steady_clock;

    CBaselineServer(ReaderKind kind, bool bRespond);
    ~CBaselineServer();
    CBaselineServer(const CBaselineServer&) = delete;
    CBaselineServer& operator=(const CBaselineServer&) = delete;

    std::uint16_t Port() const { return m_nPort; }
    // Starts accepting; the run is done once each of `nClients` clients has delivered
    // `nPerClient` packages.
    void Start(int nClients, long long nPerClient);
    // Waits until the run is done or `nTimeoutMs` passes; true when done.
    bool WaitDone(int nTimeoutMs);
    long long Received() const;
    // Valid once WaitDone has returned true.
    Clock::time_point DoneTime() const { return m_tDone; }

private:
    // A client's count on a cache line of its own: only its thread writes it.
    struct alignas(64) ClientSlot {
        std::atomic<long long> nPackages{0};
        int sock = -1;
        std::thread thread;
    };

    void AcceptClients();
    void Serve(ClientSlot& slot);
    void ServeMinimal(ClientSlot& slot);
    void ServeLimit(ClientSlot& slot);
    void Count(ClientSlot& slot, long long nPackages);

    const ReaderKind m_kind;
    const bool m_bRespond;
    int m_sockListen = -1;
    std::uint16_t m_nPort = 0;
    int m_nClients = 0;
    long long m_nPerClient = 0;
    std::atomic<int> m_nClientsDone{0};
    std::atomic<bool> m_bExit{false};
    mutable std::mutex m_mutex;  // guards m_clients, m_bDone, m_tDone
    std::condition_variable m_cvDone;
    std::vector<std::unique_ptr<ClientSlot>> m_clients;
    bool m_bDone = false;
    Clock::time_point m_tDone;
    std::thread m_acceptThread;
};
