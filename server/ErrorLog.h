// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: any thread; takes no lock of the run's, so it may be called under it. Never waits.

#include <ctime>
#include <string>

// Appends the calling thread's last socket error to "Error.log" in the current directory as
// one time-stamped entry and returns the error code. Call it right after the failed call.
// Never waits: an entry that cannot be written at once is dropped.
int LogSocketError();
// The same for an error code the caller has kept.
int LogSocketError(int nCode);
// Appends an entry with `message` as its text (no line break of its own), for an event that
// no failed call stands behind.
void LogErrorMessage(const char* pszMessage);
// Sets a descriptor aside for the log, so that running out of descriptors (a failed accept)
// can still be logged. Every entry takes it back after use; call this before the first
// entry, at the start of the worker, so that the first shortage is logged too.
void ReserveErrorLogDescriptor();

// The system's description of `nCode` ending with a line break, or "" when it has none.
std::string SocketErrorText(int nCode);

// Appends the entry for `nCode` as of `now` to `pszPath`. Nothing is written, and the file is
// not created, when the code has no text; an entry that cannot be written whole is dropped
// and leaves the file as it was.
void AppendErrorLogEntry(const char* pszPath, int nCode, std::time_t now);
// Appends an entry with `message` (ending with its line break) as of `now` to `pszPath`.
void AppendErrorLogText(const char* pszPath, const std::string& message, std::time_t now);
