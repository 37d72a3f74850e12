// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>

// A regular file held open with an exclusive flock(2) for as long as the object lives, so that
// a second process asking for the same file is refused instead of writing over it.
//
// flock locks are apart from the POSIX record locks SQLite takes, but closing any descriptor of
// a file drops all of the process's record locks on it: close this one only after the last
// SQLite connection to the file in this process.
class LockedFile {
public:
    LockedFile() = default;
    ~LockedFile() { Close(); }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    // Opens `path` (created when absent) and locks it. Refuses, without touching it, anything
    // that is not a regular file, and a file another open file holds locked. False with the
    // reason in `error`.
    bool Open(const std::string& path, std::string& error);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // True when Open made the file.
    bool Created() const { return m_bCreated; }

    // True once the file has no name left (it was deleted, or renamed over).
    bool IsUnlinked() const;
    // The first bytes of the file (fewer when it is shorter).
    std::string Head(std::size_t nBytes) const;
    bool Truncate(std::string& error);

    // True when another open file holds `path` locked; false also when it cannot be opened.
    static bool IsHeld(const std::string& path);

private:
    int m_fd = -1;
    bool m_bCreated = false;
};
