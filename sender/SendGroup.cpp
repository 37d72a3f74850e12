#include "SendGroup.h"

#include <poll.h>

#include <algorithm>
#include <ctime>

namespace {

// Null when nothing waits for a time.
const timespec* WaitFor(SendClock::time_point deadline, timespec& ts)
{
    if (deadline == SendClock::time_point::max())
        return nullptr;
    const auto ns = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - SendClock::now())
               .count());
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return &ts;
}

}  // namespace

void RunClientGroup(const std::vector<SendClient*>& clients, SendClock::time_point start)
{
    for (SendClient* pClient : clients)
        pClient->Begin(start);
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
        ppoll(fds.data(), fds.size(), WaitFor(deadline, ts), nullptr);
        const SendClock::time_point now = SendClock::now();
        for (std::size_t i = 0; i < clients.size(); ++i)
            clients[i]->Step(fds[i].revents, now);
    }
}
