// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/SessionFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/LockedFile.h"

namespace fs = std::filesystem;

// Places, names, lists and prunes the session files on disk. The name carries the order:
// SessionFileName writes the start time so that names sort by time, IsSessionFileName recognises
// that shape, and ListSessionFiles takes only regular files that have it. CleanUpSessions works
// through that list from the front, so a foreign file in the folder is neither counted nor
// deleted. NewSessionPath creates the file itself, which reserves the name for the caller.
fs::path SessionFolder()
{
    const char* pszState = std::getenv("XDG_STATE_HOME");
    fs::path base;
    if (pszState != nullptr && *pszState != '\0') {
        base = pszState;
    } else {
        const char* pszHome = std::getenv("HOME");
        base = fs::path(pszHome != nullptr ? pszHome : ".") / ".local" / "state";
    }
    return base / "tolvane" / "sessions";
}

std::string SessionFileName(std::int64_t nStartUs)
{
    // Whole seconds only: starts at 5200000 and 5900000 us both fall in second 5 and get the same
    // name, which NewSessionPath tells apart by a number.
    const std::time_t t = static_cast<std::time_t>(nStartUs / 1000000);
    std::tm local{};
    localtime_r(&t, &local);
    char sz[64];
    std::strftime(sz, sizeof sz, "%Y-%m-%d_%H-%M-%S", &local);
    return std::string(sz) + ".sqlite";
}

// "YYYY-MM-DD_HH-MM-SS.sqlite", or with "-N" before the suffix for a second start within the
// same second.
bool IsSessionFileName(const std::string& name)
{
    constexpr std::string_view kPattern = "dddd-dd-dd_dd-dd-dd";
    constexpr std::string_view kSuffix = ".sqlite";
    if (name.size() < kPattern.size() + kSuffix.size() || !name.ends_with(kSuffix))
        return false;
    // A d in the pattern stands for a digit, other characters for themselves. Only the shape is
    // tested, so month 99 passes.
    for (std::size_t i = 0; i < kPattern.size(); ++i) {
        const bool bDigit = name[i] >= '0' && name[i] <= '9';
        if (kPattern[i] == 'd' ? !bDigit : name[i] != kPattern[i])
            return false;
    }
    const std::string_view rest(name.data() + kPattern.size(),
                                name.size() - kPattern.size() - kSuffix.size());
    if (rest.empty())
        return true;
    // At least one digit after the dash: -2 passes, a lone - does not.
    return rest.size() >= 2 && rest[0] == '-' &&
           std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// Links are never followed: a link's target is no session of this folder, whatever its size.
std::uintmax_t OwnSize(const fs::path& path)
{
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(path, error)))
        return 0;
    const std::uintmax_t n = fs::file_size(path, error);
    // A failed file_size gives the largest uintmax_t, which would wreck the totals, so it counts
    // as 0.
    return error ? 0 : n;
}

}  // namespace

std::vector<SessionFileEntry> ListSessionFiles(const fs::path& folder)
{
    std::vector<SessionFileEntry> files;
    std::error_code error;
    // With the error code given, a folder that cannot be opened yields an empty list instead of an
    // exception.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (!fs::is_regular_file(entry.symlink_status(error)) ||
            !IsSessionFileName(entry.path().filename().string()))
            continue;
        SessionFileEntry file{entry.path(), 0};
        for (const char* pszSuffix : {"", "-wal", "-shm"})
            file.nBytes += OwnSize(entry.path().string() + pszSuffix);
        files.push_back(file);
    }
    std::sort(files.begin(), files.end(),
              [](const SessionFileEntry& a, const SessionFileEntry& b) { return a.path < b.path; });
    return files;
}

int CleanUpSessions(const fs::path& folder, const fs::path& keep, int nKeep,
                    std::uintmax_t nKeepBytes)
{
    std::vector<SessionFileEntry> files = ListSessionFiles(folder);
    // A session another process keeps (a second window's) is left alone. `keep` is not asked:
    // closing the asking descriptor would drop this process's SQLite locks on it.
    std::erase_if(files, [&](const SessionFileEntry& file) {
        return file.path != keep && LockedFile::IsHeld(file.path.string());
    });
    std::uintmax_t nTotal = 0;
    for (const SessionFileEntry& file : files)
        nTotal += file.nBytes;
    int nDeleted = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // files.size() - i counts this file and the newer ones. With 22 files and nKeep 20, i = 0
        // and 1 are too many (22 and 21), i = 2 is not.
        const bool bTooMany = files.size() - i > static_cast<std::size_t>(nKeep);
        // keep is skipped but still counts towards both limits.
        if ((!bTooMany && nTotal <= nKeepBytes) || files[i].path == keep)
            continue;
        std::error_code error;
        for (const char* pszSuffix : {"", "-wal", "-shm"})
            fs::remove(files[i].path.string() + pszSuffix, error);
        // Lowering the total ends the deleting by size as soon as the rest fits.
        nTotal -= files[i].nBytes;
        ++nDeleted;
    }
    return nDeleted;
}

std::string NewSessionPath(const fs::path& folder, std::int64_t nStartUs, std::string& error)
{
    std::error_code code;
    fs::create_directories(folder, code);
    if (code) {
        error = code.message();
        return {};
    }
    const std::string name = SessionFileName(nStartUs);
    // 7 is the length of .sqlite.
    const std::string stem = name.substr(0, name.size() - 7);
    // Made with O_EXCL, so that two starts in the same second never get the same name.
    for (int n = 1;; ++n) {
        const fs::path path = folder / (n == 1 ? name : stem + "-" + std::to_string(n) + ".sqlite");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return path.string();
        }
        // Only a taken name is worth another number; other errors could come back each time and
        // the loop would not end.
        if (errno != EEXIST) {
            error = std::strerror(errno);
            return {};
        }
    }
}
