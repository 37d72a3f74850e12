// SPDX-License-Identifier: GPL-3.0-or-later
#include "console/ConsoleMode.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "console/ConsoleClientLines.h"
#include "console/RunOptions.h"
#include "console/ConsoleWindowOps.h"
#include "console/ConsoleWriter.h"
#include "console/StopSignals.h"
#include "capture/CaptureRecorder.h"
#include "protocol/PackageLayouts.h"
#include "session/SessionStore.h"
#include "server/ListenSocket.h"
#include "server/PortNumber.h"
#include "server/ResponseRulesSlot.h"
#include "server/ServerThread.h"
#include "server/ConnectionEventsFanOut.h"
#include "server/WorkerRun.h"

namespace {

using Stream = CConsoleWriter::Stream;
using Clock = CConsoleWriter::Clock;

// How long what is queued at a stop may take to reach a reader before it is given up: as
// long as the worker may take to end.
constexpr auto kDrainTime = WorkerRun::kStopBound;

// What the stop button does, and what the worker is waited for with.
struct ConsoleRun {
    ConsoleRun(CConsoleWriter& w, CConsoleWindowOps& o, CaptureRecorder& r, WorkerRun& run)
        : writer(w), ops(o), recorder(r), worker(run)
    {
    }

    CConsoleWriter& writer;
    CConsoleWindowOps& ops;
    CaptureRecorder& recorder;
    WorkerRun& worker;
    SessionStore* pSession = nullptr;  // null without --session
    bool bSessionDeletedReported = false;
    std::string sessionTrouble;  // as last told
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
        // A stalled reader of the recording must not hold the worker's last sink calls.
        recorder.StopSoon();
        worker.RequestStop();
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

// Told when the file stops taking packages (a full disk) and again once it takes them again;
// and once when the file has been deleted.
void ReportSessionTrouble(ConsoleRun& run)
{
    SessionStore& session = *run.pSession;
    session.TakeTroubleChange();
    const std::string prefix = "tolvane: the session file " + session.Path();
    if (session.FileDeleted() && !run.bSessionDeletedReported) {
        run.bSessionDeletedReported = true;
        run.writer.Queue(Stream::Err, prefix + " was deleted; the rest of this session is kept in no file");
    }
    const std::string trouble = session.Trouble();
    if (trouble == run.sessionTrouble)
        return;
    run.sessionTrouble = trouble;
    if (trouble.empty())
        run.writer.Queue(Stream::Err, prefix + " keeps packages again; the lost ones are counted in gaps");
    else
        run.writer.Queue(Stream::Err, prefix + " cannot be written: " + trouble +
                                          "; packages are lost until it can");
}

// Turns stop signals and a closed standard output into stop requests until the worker has
// posted its stopped notification, and tells of a recording that a failed write ended and of
// a session file that cannot be written (the server goes on); returns 1 when that wait itself
// failed.
int WaitForStop(ConsoleRun& run, CStopSignals& signals)
{
    pollfd fds[5] = {{run.ops.StoppedFd(), POLLIN, 0},
                     {signals.Fd(), POLLIN, 0},
                     {run.writer.OutputFailedFd(), POLLIN, 0},
                     {run.recorder.IsRecording() ? run.recorder.FailedFd() : -1, POLLIN, 0},
                     {run.pSession != nullptr ? run.pSession->TroubleFd() : -1, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 5, run.PollTimeout()) < 0) {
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
        if (fds[4].revents != 0)
            ReportSessionTrouble(run);
        run.CheckDrained();
    }
}

bool StartRecording(const RunOptions& options, CaptureRecorder& recorder)
{
    if (options.strRecordPath.empty() || recorder.Start(options.strRecordPath))
        return true;
    std::fprintf(stderr, "tolvane: cannot record to %s: %s\n", options.strRecordPath.c_str(),
                 recorder.LastError().c_str());
    return false;
}

bool StartSession(const RunOptions& options, SessionStore& store)
{
    if (options.strSessionPath.empty())
        return true;
    if (store.Start(options.strSessionPath)) {
        // In effect for every package of the session.
        if (options.pLayouts != nullptr)
            store.LayoutsInEffect(options.pLayouts->Text(), 0);
        return true;
    }
    std::fprintf(stderr, "tolvane: cannot keep the session in %s: %s\n",
                 options.strSessionPath.c_str(), store.LastError().c_str());
    return false;
}

// Everything the worker handed over is in the file once this returns.
void StopSession(SessionStore& store)
{
    if (store.IsOpen() && !store.Stop())
        std::fprintf(stderr, "tolvane: the session file %s is incomplete: %s\n",
                     store.Path().c_str(), store.LastError().c_str());
}

// The port field's rule reads every text as some port; a text that is not that port's
// number most likely meant another.
void WarnOfPortText(const RunOptions& options)
{
    const unsigned nPort = PortFromNumber(options.nPort);
    if (options.strPortText.empty() || options.strPortText == std::to_string(nPort))
        return;
    std::fprintf(stderr,
                 "tolvane: warning: --port '%s' is port %u (the number's low 16 bits; a text "
                 "that is no number means 0)\n",
                 options.strPortText.c_str(), nPort);
}

ListenResult OpenServer(const RunOptions& options)
{
    WarnOfPortText(options);
    std::fputs("Status: Server Started up.\n", stderr);
    std::fflush(stderr);
    const std::uint16_t nPort = PortFromNumber(options.nPort);
    SocketAddress address = options.listen.address;
    address.SetPort(nPort);
    ListenResult listen = OpenListenSocket(address, stderr);
    if (listen.sock == INVALID_SOCKET) {
        std::fprintf(stderr, "%s failed: %s\ntolvane: the server cannot listen on port %u\n",
                     listen.pszFailedStep, std::strerror(listen.nError), unsigned{nPort});
        return listen;
    }
    const std::string strName = options.listen.strName.empty() ? std::string()
                                                                : " (" + options.listen.strName + ")";
    std::fprintf(stderr, "Listening on %s%s\n", ListeningText(address, listen).c_str(),
                 strName.c_str());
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

int RunConsole(const RunOptions& options)
{
    // A closed standard output then shows up as EPIPE from write, not as a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    // An address that no interface has ends the start as a bad option does, before any file
    // is opened or anything bound.
    if (std::string error; !options.strListenText.empty() &&
                           !CheckListenAddress(options.strListenText, options.listen, error)) {
        std::fprintf(stderr, "tolvane: %s\n", error.c_str());
        return 2;
    }
    CStopSignals signals;
    CaptureRecorder recorder;
    if (!StartRecording(options, recorder))
        return 1;
    SessionStore session;
    if (!StartSession(options, session))
        return 1;
    const ListenResult listen = OpenServer(options);
    if (listen.sock == INVALID_SOCKET)
        return 1;

    EnlargeOutputPipe();
    CConsoleWriter writer;
    CConsoleWindowOps ops(writer, options.bResponse || options.pRules != nullptr, options.format,
                          options.pLayouts);
    WorkerRun worker;
    ConsoleRun run(writer, ops, recorder, worker);
    run.pSession = session.IsOpen() ? &session : nullptr;
    CConsoleClientLines clientLines(writer);
    ConnectionEventsFanOut events;
    events.Add(&clientLines);
    if (session.IsOpen())
        events.Add(&session);
    ResponseRulesSlot rules;
    rules.Set(options.pRules);
    ServerThreadArgs parts;
    parts.pOps = &ops;
    parts.pCapture = recorder.IsRecording() ? &recorder : nullptr;
    parts.pEvents = &events;
    parts.pRules = &rules;
    parts.pAllow = options.allow.Empty() ? nullptr : &options.allow;
    parts.nWorkers = options.nWorkers > 0 ? options.nWorkers : DefaultWorkerCount();
    const WorkerStartResult start = worker.Start(listen.sock, parts);
    if (start.pszFailedStep != nullptr) {
        std::fprintf(stderr, "%s failed: %s\n", start.pszFailedStep, std::strerror(start.nError));
        CloseSocket(listen.sock);
        return 1;
    }
    const int nExitCode = WaitForStop(run, signals);
    worker.Join();
    StopSession(session);
    if (!recorder.Stop() && !run.bRecordingReported)
        ReportRecordingStopped(run);
    return FinishOutput(run, nExitCode);
}
