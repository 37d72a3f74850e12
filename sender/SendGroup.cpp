// SPDX-License-Identifier: GPL-3.0-or-later
#include "sender/SendGroup.h"

#include <algorithm>
#include <ctime>

const timespec* WaitTimeFor(SendClock::time_point deadline, timespec& ts)
{
    if (deadline == SendClock::time_point::max())
        return nullptr;
    // A deadline already past gives 0, so ppoll returns at once.
    const auto ns = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - SendClock::now())
               .count());
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return &ts;
}

void RunClientGroup(const std::vector<SendClient*>& clients, SendClock::time_point start)
{
    for (SendClient* pClient : clients)
        pClient->Begin(start);
    DriveClients(clients);
}
