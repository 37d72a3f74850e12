// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// An eventfd that another thread signals to end a wait on its descriptor early.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // False when the eventfd could not be made; Error() then tells why. A waiter without
    // it only wakes at its time-out.
    bool IsValid() const { return m_fd >= 0; }
    int Error() const { return m_nError; }

    int Fd() const { return m_fd; }
    void Signal();
    // Takes back every signal so far; the descriptor stays unreadable until the next one.
    void Drain();

private:
    int m_fd;
    int m_nError = 0;
};
