// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: posted by the front end, taken by the run's acceptor; its own mutex, taken alone.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class Wakeup;

// What an operator asks the worker to do to one connection.
struct ClientCommand {
    enum class Kind { Disconnect, Reset, Send };
    Kind kind = Kind::Send;
    std::uint64_t nConnection = 0;
    std::vector<unsigned char> bytes;  // Send: what goes out, framed already
};

// Commands from the window to the run: posted from any thread, each wakes the run, whose
// acceptor takes them all at once and hands each to the worker that holds its connection. A
// command for a connection that has gone is reported through ConnectionEvents::CommandFailed.
class ClientCommandQueue {
public:
    explicit ClientCommandQueue(Wakeup* pWakeup = nullptr) : m_pWakeup(pWakeup) {}
    void SetWakeup(Wakeup* pWakeup) { m_pWakeup = pWakeup; }

    void Post(ClientCommand command);
    // Swaps the queued commands into `commands` (emptied first); cheap when there are none.
    void Take(std::vector<ClientCommand>& commands);

private:
    std::mutex m_mutex;
    std::vector<ClientCommand> m_queued;
    std::atomic<bool> m_bQueued{false};
    Wakeup* m_pWakeup;
};
