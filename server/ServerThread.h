// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: ServerThread runs on the thread WorkerRun starts for it and becomes the run's
// acceptor; it starts the receive workers itself. See RunShared.h for the run's lock.

#include "server/ServerThreadArgs.h"

// The cores available, at most kMaxWorkers.
int DefaultWorkerCount();

// Serves the listening socket and its clients until a stop request has closed every client;
// then closes the listening socket and posts the stopped notification. Accepts on the calling
// thread and receives on args.nWorkers threads of its own, each serving a share of the
// clients. Returns 0.
unsigned ServerThread(const ServerThreadArgs& args);
