// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// Signals add to the eventfd's counter, which makes the descriptor readable, and one read in Drain
// sets it back to zero however many came.
Wakeup::Wakeup() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_fd < 0)
        m_nError = errno;
}

Wakeup::~Wakeup()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void Wakeup::Signal()
{
    if (m_fd < 0)
        return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_fd, &one, sizeof one);
}

void Wakeup::Drain()
{
    if (m_fd < 0)
        return;
    std::uint64_t count;
    // Non-blocking, so it returns at once when no signal is pending.
    [[maybe_unused]] ssize_t n = ::read(m_fd, &count, sizeof count);
}
