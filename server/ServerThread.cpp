// SPDX-License-Identifier: GPL-3.0-or-later
// The run itself, on the thread that a front end's WorkerRun started: it sets up what the
// run's threads share (RunShared), starts the receive workers (ServerWorker), accepts on
// this thread (Acceptor) until the stop, and joins the workers. The run's lock is taken here
// only to tell the connection events that the run started and stopped.
#include "server/ServerThread.h"

#include <sched.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "server/Acceptor.h"
#include "server/ConnectionEvents.h"
#include "server/ErrorLog.h"
#include "server/RunClock.h"
#include "server/RunShared.h"
#include "server/ServerWorker.h"
#include "server/WindowOps.h"

namespace {

// A worker whose thread could not be started leaves its share to the others; the run goes
// on with those that started, and fails only without any.
std::vector<std::thread> StartWorkers(RunShared& shared,
                                      std::vector<std::unique_ptr<WorkerInbox>>& inboxes)
{
    std::vector<std::thread> workers;
    for (const auto& pInbox : inboxes) {
        try {
            workers.emplace_back([&shared, &inbox = *pInbox] { ServerWorker(shared, inbox).Run(); });
        } catch (const std::system_error& e) {
            LogErrorMessage(("thread failed: " + std::string(e.what())).c_str());
            break;
        }
    }
    inboxes.resize(workers.size());
    return workers;
}

void Serve(RunShared& shared, std::vector<std::unique_ptr<WorkerInbox>>& inboxes)
{
    std::vector<std::thread> workers = StartWorkers(shared, inboxes);
    if (workers.empty())
        return;
    Acceptor acceptor(shared, inboxes);
    acceptor.Run();
    acceptor.WaitForWorkers();
    for (std::thread& worker : workers)
        worker.join();
    // Posted while the last workers ended: told failed now rather than left for the next run.
    acceptor.RouteCommands();
}

}  // namespace

// The cores this process may run on, which a pinned run has fewer of than the machine.
int DefaultWorkerCount()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int nCores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
                           ? CPU_COUNT(&cpus)
                           : static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(nCores, 1, kMaxWorkers);
}

unsigned ServerThread(const ServerThreadArgs& args)
{
    // Held back for the log, so that running out of descriptors can still be logged.
    ReserveErrorLogDescriptor();
    RunShared shared(args);
    std::vector<std::unique_ptr<WorkerInbox>> inboxes;
    const int nWorkers = std::clamp(args.nWorkers, 1, kMaxWorkers);
    for (int i = 0; i < nWorkers; ++i)
        inboxes.push_back(std::make_unique<WorkerInbox>());
    const bool bWakeups = shared.WakeAccept().IsValid() &&
                          std::all_of(inboxes.begin(), inboxes.end(),
                                      [](const auto& pInbox) { return pInbox->wake.IsValid(); });
    if (shared.HasEvents()) {
        const RunShared::Locked lock(shared);
        shared.Events(lock)->RunStarted(LocalPort(args.sockListen), WallClockUs());
    }
    if (bWakeups)
        Serve(shared, inboxes);
    else
        LogErrorMessage("eventfd failed: the server cannot run");
    CloseSocket(args.sockListen);
    if (shared.HasEvents()) {
        const RunShared::Locked lock(shared);
        shared.Events(lock)->RunStopped(WallClockUs());
    }
    args.pOps->PostServerStopped();
    return 0;
}
