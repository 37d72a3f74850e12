// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <poll.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "sender/SendClient.h"

// Drives several connections on the calling thread until each one is done.
void RunClientGroup(const std::vector<SendClient*>& clients, SendClock::time_point start);

// The time left until `deadline` for ppoll, filled into `ts`; null when nothing waits for a time.
const timespec* WaitTimeFor(SendClock::time_point deadline, timespec& ts);

// Waits for what each client asks (its Events on its Fd, until its Deadline) and Steps them
// all, until every one is Done.
template <typename Client>
void DriveClients(const std::vector<Client*>& clients)
{
    std::vector<pollfd> fds(clients.size());
    for (;;) {
        bool bAny = false;
        SendClock::time_point deadline = SendClock::time_point::max();
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const bool bDone = clients[i]->Done();
            bAny = bAny || !bDone;
            const short nEvents = bDone ? 0 : clients[i]->Events();
            fds[i] = {nEvents != 0 ? clients[i]->Fd() : -1, nEvents, 0};
            if (!bDone)
                deadline = std::min(deadline, clients[i]->Deadline());
        }
        if (!bAny)
            return;
        timespec ts{};
        ppoll(fds.data(), fds.size(), WaitTimeFor(deadline, ts), nullptr);
        const SendClock::time_point now = SendClock::now();
        for (std::size_t i = 0; i < clients.size(); ++i)
            clients[i]->Step(fds[i].revents, now);
    }
}
