// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: the console's main thread; it starts the run and waits for the stop signals.

struct RunOptions;

// Runs the server without a window: starts it at once on the options' port, prints
// every package row on standard output until SIGINT, SIGTERM or SIGHUP has stopped it, and
// returns the exit code: 0 after a stop, 1 when it could not start, standard output was
// closed, or what was queued at the stop could not be written within 2 seconds.
// Needs no display: nothing of the window toolkit is touched on this path.
int RunConsole(const RunOptions& options);
