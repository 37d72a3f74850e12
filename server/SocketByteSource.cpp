#include "SocketByteSource.h"

#include <cerrno>

#include "WakeSignal.h"

int SocketByteSource::Receive(unsigned char* pDst, int nLen, int nWaitMs)
{
    if (Abandoned())
        return kAbandoned;
    SocketSet fdRead, fdException;
    SocketSetAdd(fdRead, m_s);
    SocketSetAdd(fdException, m_s);
    const int nReady = WaitForSockets(&fdRead, nullptr, &fdException, nWaitMs, m_nWakeFd);
    if (nReady < 0)
        return kFailed;
    if (Abandoned())
        return kAbandoned;
    // Ordinary bytes before the urgent mark are still read; once only the urgent byte is
    // left, the socket stays unreadable, so waiting on would only run into the deadline.
    if (fdRead.fd_count == 0 && fdException.fd_count == 1)
        return kUrgent;
    if (nReady == 0) {
        // Woken for a stop request or timed out: the package goes on under its deadline.
        ConsumeWakeSignal(m_nWakeFd);
        return kNothingYet;
    }
    const int n = ReceiveSome(m_s, pDst, nLen, true);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return kNothingYet;
    return n < 0 ? kFailed : n;
}
