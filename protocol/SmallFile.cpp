// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/SmallFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

std::string TooLarge(std::size_t nMaxBytes)
{
    return nMaxBytes % (1 << 20) == 0 ? "larger than " + std::to_string(nMaxBytes >> 20) + " MiB"
                                      : "larger than " + std::to_string(nMaxBytes) + " bytes";
}

// Reads to the end, or to one byte past the bound: a file may grow while it is read.
bool ReadAll(int fd, std::string& text, std::string& error, std::size_t nMaxBytes)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = std::strerror(errno);
            return false;
        }
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > nMaxBytes) {
            error = TooLarge(nMaxBytes);
            return false;
        }
    }
}

}  // namespace

bool ReadSmallFile(const std::string& path, std::string& text, std::string& error,
                   std::size_t nMaxBytes)
{
    text.clear();
    // A device is not even opened (opening some does something); the open file is looked at
    // again in case the name changed in between.
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    // O_NONBLOCK: opening a FIFO does not wait for a writer; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    bool bOk = false;
    if (::fstat(fd, &st) != 0)
        error = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        error = "not a regular file";
    else if (static_cast<std::uintmax_t>(st.st_size) > nMaxBytes)
        error = TooLarge(nMaxBytes);
    else
        bOk = ReadAll(fd, text, error, nMaxBytes);
    ::close(fd);
    return bOk;
}
