#pragma once

// An eventfd that another thread signals to end a wait on its descriptor early.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    int Fd() const { return m_fd; }
    void Signal();
    // Takes back every signal so far; the descriptor stays unreadable until the next one.
    void Drain();

private:
    int m_fd;
};
