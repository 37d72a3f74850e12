// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/ConnectionEvents.h"

// Maps each reason to a string literal, so callers may keep the pointer and never free it.
const char* CloseReasonText(CloseReason reason)
{
    switch (reason) {
    case CloseReason::PeerClosed: return "closed by peer";
    case CloseReason::PeerReset: return "reset";
    case CloseReason::Error: return "error";
    case CloseReason::Deadline: return "deadline";
    case CloseReason::Urgent: return "urgent data";
    case CloseReason::Stop: return "stop";
    case CloseReason::Disconnected: return "disconnected";
    case CloseReason::ResetByUser: return "reset by user";
    case CloseReason::NotAllowed: return "not allowed";
    }
    // Reached only by a value outside the enumerators, since every case above returns.
    return "error";
}
