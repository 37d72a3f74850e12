// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: filled by the front end before a run; read by the run's threads, never written.

#include <atomic>
#include <cstdint>

#include "platform/Socket.h"

class AllowList;
class CaptureSink;
class ClientCommandQueue;
class ConnectionEvents;
class ResponseRulesSlot;
class Wakeup;
class WindowOps;

// After a stop request, a client not found writable within this time is closed anyway, so
// a run ends within about this time.
inline constexpr std::uint32_t kStopGraceMs = 2000;

// Also the default's most: the workers make their rows themselves and meet only for their
// places, so the default is one per core up to this.
inline constexpr int kMaxWorkers = 8;

struct ServerTimings {
    int nWaitTimeoutMs = 5000;       // one readiness wait
    int nPackageDeadlineMs = 20000;  // one whole package, counted from its first byte
};

// What one worker run is handed by whoever starts it (the dialog or the console). The
// referenced objects outlive the run.
struct ServerThreadArgs {
    SOCKET sockListen = INVALID_SOCKET;
    const std::atomic<int>* pbExit = nullptr;     // stop request, as the stop button sets it
    const std::atomic<bool>* pbAbandon = nullptr; // the window is closing: drop every client now
    Wakeup* pWakeup = nullptr;  // signalled after either flag was set or a command was queued
    WindowOps* pOps = nullptr;
    ServerTimings timings;
    CaptureSink* pCapture = nullptr;      // told what goes over each connection, or none
    ConnectionEvents* pEvents = nullptr;  // told every connection and package, or none
    int nWorkers = 1;                     // receive workers, 1 to kMaxWorkers
    ResponseRulesSlot* pRules = nullptr;  // the rules answers follow; none or empty: zero bytes
    ClientCommandQueue* pCommands = nullptr;  // an operator's commands, or none
    const AllowList* pAllow = nullptr;  // the peers served; none or empty: everyone
};
