#include "console/ConsoleMode.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "console/ConsoleOptions.h"
#include "console/ConsoleWindowOps.h"
#include "console/ConsoleWriter.h"
#include "console/StopSignals.h"
#include "capture/CaptureRecorder.h"
#include "platform/Wakeup.h"
#include "server/ListenSocket.h"
#include "server/PortNumber.h"
#include "server/ServerThread.h"

namespace {

using Stream = CConsoleWriter::Stream;
using Clock = CConsoleWriter::Clock;

// How long what is queued at a stop may take to reach a reader before it is given up.
constexpr std::chrono::seconds kDrainTime{2};

// What the stop button does, and what the worker is waited for with.
struct ConsoleRun {
    ConsoleRun(CConsoleWriter& w, CConsoleWindowOps& o, CCaptureRecorder& r)
        : writer(w), ops(o), recorder(r)
    {
    }

    CConsoleWriter& writer;
    CConsoleWindowOps& ops;
    CCaptureRecorder& recorder;
    std::atomic<int> bExit{0};
    std::atomic<bool> bAbandon{false};
    Wakeup wake;
    bool bRecordingReported = false;
    bool bStopRequested = false;
    std::optional<Clock::time_point> drainDeadline;
    bool bOutputAbandoned = false;

    // The text is queued before the worker can see the request, so that it comes before the
    // worker's "Status: Disconnected." for each client it then closes. It does not wait for
    // room: a reader that has stopped reading must not keep the stop from going through.
    void RequestStop()
    {
        if (bStopRequested)
            return;
        bStopRequested = true;
        writer.QueueNow(Stream::Err, "Status: Server is exiting.");
        bExit.store(1);
        wake.Signal();
        drainDeadline = Clock::now() + kDrainTime;
    }

    // Milliseconds until the drain deadline, -1 for none.
    int PollTimeout() const
    {
        if (!drainDeadline)
            return -1;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*drainDeadline - Clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

    // At the deadline a writer still holding lines has a reader that stopped reading; the
    // worker may be waiting for room in the queue, so the lines are dropped to let it end.
    void CheckDrained()
    {
        if (!drainDeadline || Clock::now() < *drainDeadline)
            return;
        drainDeadline.reset();
        if (writer.Pending()) {
            writer.Abandon();
            bOutputAbandoned = true;
        }
    }
};

void ReportRecordingStopped(ConsoleRun& run)
{
    run.bRecordingReported = true;
    run.writer.Queue(Stream::Err, "tolvane: recording stopped: " + run.recorder.LastError());
}

// Turns stop signals and a closed standard output into stop requests until the worker has
// posted its stopped notification, and tells of a recording that a failed write ended (the
// server goes on); returns 1 when that wait itself failed.
int WaitForStop(ConsoleRun& run, CStopSignals& signals)
{
    pollfd fds[4] = {{run.ops.StoppedFd(), POLLIN, 0},
                     {signals.Fd(), POLLIN, 0},
                     {run.writer.OutputFailedFd(), POLLIN, 0},
                     {run.recorder.IsRecording() ? run.recorder.FailedFd() : -1, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 4, run.PollTimeout()) < 0) {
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
        if (fds[3].revents != 0) {
            fds[3].fd = -1;
            ReportRecordingStopped(run);
        }
        run.CheckDrained();
    }
}

bool StartRecording(const ConsoleOptions& options, CCaptureRecorder& recorder)
{
    if (options.strRecordPath.empty() || recorder.Start(options.strRecordPath))
        return true;
    std::fprintf(stderr, "tolvane: cannot record to %s: %s\n", options.strRecordPath.c_str(),
                 recorder.LastError().c_str());
    return false;
}

ListenResult OpenServer(const ConsoleOptions& options)
{
    std::fputs("Status: Server Started up.\n", stderr);
    std::fflush(stderr);
    ListenResult listen = OpenListenSocket(PortFromNumber(options.nPort), stderr);
    if (listen.sock == INVALID_SOCKET) {
        std::fprintf(stderr, "%s failed: %s\n", listen.pszFailedStep,
                     std::strerror(listen.nError));
        return listen;
    }
    std::fprintf(stderr, "Listening on 0.0.0.0:%u\n", unsigned{LocalPort(listen.sock)});
    std::fflush(stderr);
    return listen;
}

// Straight to the descriptor: the writer's queue is what stalled.
void ReportRowsNotWritten(std::size_t nRows)
{
    const std::string text = "tolvane: standard output was not read after the stop; " +
                             std::to_string(nRows) + (nRows == 1 ? " row was" : " rows were") +
                             " not written\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

// The end of a run once the worker has stopped; returns the exit code.
int FinishOutput(ConsoleRun& run, int nExitCode)
{
    if (!run.bOutputAbandoned) {
        run.writer.Queue(Stream::Err, "Status: Server Shut down.");
        run.bOutputAbandoned = !run.writer.Finish(Clock::now() + kDrainTime);
    }
    if (run.bOutputAbandoned) {
        ReportRowsNotWritten(run.writer.RowsNotWritten());
        return 1;
    }
    if (const int nError = run.writer.OutputError(); nError != 0) {
        std::fprintf(stderr, "tolvane: standard output: %s\n", std::strerror(nError));
        return 1;
    }
    return nExitCode;
}

// A reader of the default 64 KiB pipe is woken every few rows of 1000 bytes; a larger pipe
// lets it take many at once. Not a pipe, or not allowed that much: left as it is.
void EnlargeOutputPipe()
{
    constexpr int kPipeBytes = 1 << 20;
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kPipeBytes);
}

}  // namespace

int RunConsole(const ConsoleOptions& options)
{
    // A closed standard output then shows up as EPIPE from write, not as a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    CStopSignals signals;
    CCaptureRecorder recorder;
    if (!StartRecording(options, recorder))
        return 1;
    const ListenResult listen = OpenServer(options);
    if (listen.sock == INVALID_SOCKET)
        return 1;

    EnlargeOutputPipe();
    CConsoleWriter writer;
    CConsoleWindowOps ops(writer, options.bResponse, options.format);
    ConsoleRun run(writer, ops, recorder);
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
    args.pCapture = recorder.IsRecording() ? &recorder : nullptr;
    args.nWorkers = options.nWorkers > 0 ? options.nWorkers : DefaultWorkerCount();

    std::thread worker([&args] { ServerThread(args); });
    const int nExitCode = WaitForStop(run, signals);
    worker.join();
    if (!recorder.Stop() && !run.bRecordingReported)
        ReportRecordingStopped(run);
    return FinishOutput(run, nExitCode);
}
