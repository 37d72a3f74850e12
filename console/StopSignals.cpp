// SPDX-License-Identifier: GPL-3.0-or-later
#include "console/StopSignals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

sigset_t StopSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

CStopSignals::CStopSignals()
{
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    // Without the descriptor, the signals' default action is still better than ignoring them.
    if (m_fd < 0)
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The signals stay blocked: unblocking them with one still pending would end the process by
// that signal instead of with the exit code the console chose.
CStopSignals::~CStopSignals()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int CStopSignals::Take()
{
    signalfd_siginfo info{};
    if (::read(m_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return 0;
    return static_cast<int>(info.ssi_signo);
}
