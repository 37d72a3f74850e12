// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/ErrorLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/Socket.h"

namespace {

// Serialises every entry of the process, and guards the spare descriptor.
std::mutex g_mutexLog;
// Held open so that an entry about running out of descriptors can still be written: it is
// closed to make room for the log and taken back after.
int g_nSpareFd = -1;

void HoldSpareDescriptor()
{
    if (g_nSpareFd < 0)
        g_nSpareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Non-blocking, so that a FIFO without a reader fails at once instead of holding the caller.
int OpenLog(const char* pszPath)
{
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC;
    const int fd = ::open(pszPath, kFlags, 0666);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || g_nSpareFd < 0)
        return fd;
    ::close(g_nSpareFd);
    g_nSpareFd = -1;
    return ::open(pszPath, kFlags, 0666);
}

// One write, so that a full file system or pipe leaves the entry whole or absent. A write
// cut short is taken off again, or the next entry would continue its line; a write that
// failed has written nothing.
void WriteWholeEntry(int fd, const std::string& entry)
{
    struct stat before{};
    if (::fstat(fd, &before) != 0)
        return;
    const ssize_t n = ::write(fd, entry.data(), entry.size());
    if (n <= 0 || n == static_cast<ssize_t>(entry.size()) || !S_ISREG(before.st_mode))
        return;
    // Should the cut fail too, nothing more can be done for this entry.
    [[maybe_unused]] const int nCut = ::ftruncate(fd, before.st_size);
}

std::string TimeStamp(std::time_t now)
{
    char temp[32] = "";
    std::tm tmLocal{};
    if (::localtime_r(&now, &tmLocal) == nullptr ||
        std::strftime(temp, sizeof temp, "%m/%d %H:%M:%S", &tmLocal) == 0)
        temp[0] = '\0';
    return temp;
}

}  // namespace

int LogSocketError()
{
    return LogSocketError(LastSocketError());
}

int LogSocketError(int nCode)
{
    AppendErrorLogEntry("Error.log", nCode, std::time(nullptr));
    return nCode;
}

void LogErrorMessage(const char* pszMessage)
{
    AppendErrorLogText("Error.log", std::string(pszMessage) + '\n', std::time(nullptr));
}

void ReserveErrorLogDescriptor()
{
    const std::lock_guard<std::mutex> lock(g_mutexLog);
    HoldSpareDescriptor();
}

std::string SocketErrorText(int nCode)
{
    // strerrordesc_np gives no text for a code it does not know (where strerror says
    // "Unknown error N"), which is what lets such a code write nothing.
    const char* pszDesc = ::strerrordesc_np(nCode);
    if (pszDesc == nullptr)
        return {};
    return std::string(pszDesc) + '\n';
}

void AppendErrorLogEntry(const char* pszPath, int nCode, std::time_t now)
{
    const std::string message = SocketErrorText(nCode);
    if (message.empty())
        return;
    AppendErrorLogText(pszPath, message, now);
}

void AppendErrorLogText(const char* pszPath, const std::string& message, std::time_t now)
{
    const std::string entry = TimeStamp(now) + ' ' + message + '\n';
    const std::lock_guard<std::mutex> lock(g_mutexLog);
    const int fd = OpenLog(pszPath);
    if (fd >= 0) {
        WriteWholeEntry(fd, entry);
        ::close(fd);
    }
    HoldSpareDescriptor();
}
