#include "SocketByteSource.h"

#include <cerrno>

#include "WakeSignal.h"

// The receive comes first and the wait only when nothing has arrived: in a flood the bytes
// are nearly always there already.
int SocketByteSource::Receive(unsigned char* pDst, int nLen, int nWaitMs)
{
    if (Abandoned())
        return kAbandoned;
    // A receive that starts at the urgent mark steps over the urgent byte and forgets it, so
    // the mark is looked for before every receive.
    if (AtUrgentMark(m_s) == 1)
        return kUrgent;
    const int n = ReceiveSome(m_s, pDst, nLen, true);
    if (n >= 0)
        return n;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
        return kFailed;
    return WaitForBytes(nWaitMs);
}

int SocketByteSource::WaitForBytes(int nWaitMs)
{
    SocketSet fdRead, fdException;
    SocketSetAdd(fdRead, m_s);
    SocketSetAdd(fdException, m_s);
    const int nReady = WaitForSockets(&fdRead, nullptr, &fdException, nWaitMs, m_nWakeFd);
    if (nReady < 0)
        return kFailed;
    if (Abandoned())
        return kAbandoned;
    // Once only the urgent byte is left the socket stays unreadable, so waiting on would only
    // run into the deadline.
    if (fdRead.fd_count == 0 && fdException.fd_count == 1)
        return kUrgent;
    if (nReady == 0) {
        // Woken for a stop request or timed out: the package goes on under its deadline.
        ConsumeWakeSignal(m_nWakeFd);
    }
    return kNothingYet;
}
