#include "ConsoleMode.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "CommandLine.h"
#include "ConsoleWindowOps.h"
#include "ConsoleWriter.h"
#include "ListenSocket.h"
#include "ServerThread.h"
#include "StopSignals.h"
#include "Wakeup.h"

namespace {

using Stream = CConsoleWriter::Stream;

// What the stop button does, and what the worker is waited for with.
struct ConsoleRun {
    ConsoleRun(CConsoleWriter& w, CConsoleWindowOps& o) : writer(w), ops(o) {}

    CConsoleWriter& writer;
    CConsoleWindowOps& ops;
    std::atomic<int> bExit{0};
    std::atomic<bool> bAbandon{false};
    Wakeup wake;

    // The text is queued before the worker can see the request, so that it comes before the
    // worker's "Status: Disconnected." for each client it then closes.
    void RequestStop()
    {
        writer.Queue(Stream::Err, "Status: Server is exiting.");
        bExit.store(1);
        wake.Signal();
    }
};

// Turns stop signals and a closed standard output into stop requests until the worker has
// posted its stopped notification; returns 1 when that wait itself failed.
int WaitForStop(ConsoleRun& run, CStopSignals& signals)
{
    pollfd fds[3] = {{run.ops.StoppedFd(), POLLIN, 0},
                     {signals.Fd(), POLLIN, 0},
                     {run.writer.OutputFailedFd(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("tolvane: poll");
            run.RequestStop();
            return 1;
        }
        if (fds[0].revents != 0)
            return 0;
        if (fds[1].revents != 0 && signals.Take() != 0)
            run.RequestStop();
        if (fds[2].revents != 0) {
            fds[2].fd = -1;  // one stop request for it
            run.RequestStop();
        }
    }
}

ListenResult OpenServer(const CommandLine& cmd)
{
    std::fputs("Status: Server Started up.\n", stderr);
    std::fflush(stderr);
    ListenResult listen = OpenListenSocket(PortFromNumber(cmd.nPort), stderr);
    if (listen.sock == INVALID_SOCKET) {
        std::fprintf(stderr, "%s failed: %s\n", listen.pszFailedStep,
                     std::strerror(listen.nError));
    }
    return listen;
}

}  // namespace

int RunConsole(const CommandLine& cmd)
{
    // A closed standard output then shows up as EPIPE from write, not as a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    CStopSignals signals;
    const ListenResult listen = OpenServer(cmd);
    if (listen.sock == INVALID_SOCKET)
        return 1;

    CConsoleWriter writer;
    CConsoleWindowOps ops(writer, cmd.bResponse);
    ConsoleRun run(writer, ops);
    ServerThreadArgs args;
    args.sockListen = listen.sock;
    args.pbExit = &run.bExit;
    args.pbAbandon = &run.bAbandon;
    args.pWakeup = &run.wake;
    args.pOps = &ops;
    if (!run.wake.IsValid()) {
        std::fprintf(stderr, "eventfd failed: %s\n", std::strerror(run.wake.Error()));
        CloseSocket(listen.sock);
        return 1;
    }

    std::thread worker([&args] { ServerThread(args); });
    int nExitCode = WaitForStop(run, signals);
    worker.join();
    writer.Queue(Stream::Err, "Status: Server Shut down.");
    writer.Finish();
    if (const int nError = writer.OutputError(); nError != 0) {
        std::fprintf(stderr, "tolvane: standard output: %s\n", std::strerror(nError));
        nExitCode = 1;
    }
    return nExitCode;
}
