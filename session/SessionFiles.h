// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: the front end's; no lock.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Where the window keeps its session files and how many it keeps.
inline constexpr int kKeptSessions = 20;
inline constexpr std::uintmax_t kKeptSessionBytes = std::uintmax_t{2} << 30;  // 2 GiB

// $XDG_STATE_HOME/tolvane/sessions, with ~/.local/state when XDG_STATE_HOME is unset or empty.
std::filesystem::path SessionFolder();

// "2026-12-21_17-24-44.sqlite": the local start time, in a name that sorts by time.
std::string SessionFileName(std::int64_t nStartUs);

// True for the names SessionFileName gives, the only files CleanUpSessions deletes.
bool IsSessionFileName(const std::string& name);

struct SessionFileEntry {
    std::filesystem::path path;
    std::uintmax_t nBytes = 0;  // the file and its journal together
};

// The session files of `folder`, oldest first (their names sort by time).
std::vector<SessionFileEntry> ListSessionFiles(const std::filesystem::path& folder);

// Deletes the session files of `folder` beyond the newest kKeptSessions, and the oldest ones
// while all together take more than kKeptSessionBytes; `keep` is never deleted. Returns how
// many were deleted.
int CleanUpSessions(const std::filesystem::path& folder, const std::filesystem::path& keep,
                    int nKeep = kKeptSessions, std::uintmax_t nKeepBytes = kKeptSessionBytes);

// A new empty file for a session in `folder` (created with its parents), under a name no
// other start has taken; "" with the reason in `error` when it cannot be made.
std::string NewSessionPath(const std::filesystem::path& folder, std::int64_t nStartUs,
                           std::string& error);
