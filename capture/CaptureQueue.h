// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: pushed by the run's threads under the run's lock; taken by the recorder's writer
// thread. A push waits while the queue is full: intended back-pressure under the run's lock.

#include <cstddef>
#include <cstdint>

#include "platform/SwapQueue.h"
#include "server/CaptureSink.h"

// One sink call of the worker, kept until the recorder's writer turns it into segments.
struct CaptureEvent {
    enum class Kind : std::uint8_t { Opened, Received, Sent, Closed };
    Kind kind = Kind::Opened;
    CaptureClose how = CaptureClose::PeerClosed;
    CaptureConnection conn;
    std::int64_t nTimeUs = 0;
    std::size_t nByteBegin = 0;  // the bytes received or sent, in CaptureBatch::bytes
    std::size_t nBytes = 0;
};

using CaptureBatch = SwapBatch<CaptureEvent>;
// Sink calls from the worker to the recorder's writer, which waits in TakeAll.
using CaptureQueue = SwapQueue<CaptureEvent>;
