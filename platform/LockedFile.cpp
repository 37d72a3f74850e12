// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/LockedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char* kNotRegular = "not a regular file";

std::string SystemError(const char* pszCall, int nError)
{
    return std::string(pszCall) + ": " + std::strerror(nError);
}

}  // namespace

// The type is checked before the open, so that a device or a FIFO is never opened at all, and
// again on the open file, in case the name was changed in between.
bool LockedFile::Open(const std::string& path, std::string& error)
{
    // Reopening gives up the earlier file and its lock first, even if the new open then fails.
    Close();
    struct stat st{};
    // A failing stat() is no error yet: the file may be absent, and open() reports any other
    // reason.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error = kNotRegular;
        return false;
    }
    constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // O_EXCL succeeds only for the call that makes the file, which is how m_bCreated is known. An
    // existing file gives EEXIST and is opened plainly.
    int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    m_bCreated = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = ::open(path.c_str(), kFlags);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = kNotRegular;
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because close() may change errno.
        const int nError = errno;
        ::close(fd);
        error = nError == EWOULDBLOCK ? "another process is keeping its session in this file"
                                      : SystemError("flock", nError);
        return false;
    }
    // Stored only once the lock is held, so an open object always means a locked file.
    m_fd = fd;
    return true;
}

void LockedFile::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool LockedFile::IsUnlinked() const
{
    struct stat st{};
    return m_fd >= 0 && ::fstat(m_fd, &st) == 0 && st.st_nlink == 0;
}

std::string LockedFile::Head(std::size_t nBytes) const
{
    std::string head(nBytes, '\0');
    const ssize_t n = m_fd >= 0 ? ::pread(m_fd, head.data(), nBytes, 0) : -1;
    // A failed read or a closed object gives an empty string.
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return head;
}

bool LockedFile::Truncate(std::string& error)
{
    if (::ftruncate(m_fd, 0) == 0)
        return true;
    error = SystemError("ftruncate", errno);
    return false;
}

bool LockedFile::IsHeld(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    // If the lock was free, this call takes it and the close below drops it. flock() locks belong
    // to the open file, so one held by a LockedFile in this same process counts as held too.
    const bool bHeld = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return bHeld;
}
