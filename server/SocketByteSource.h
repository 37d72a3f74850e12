#pragma once

#include <atomic>

#include "PackageReader.h"
#include "Socket.h"

// Package bytes from a client socket. A receive that finds nothing waits for the socket or
// the wake descriptor, so a run being abandoned interrupts a package that is still arriving.
class SocketByteSource : public ByteSource {
public:
    SocketByteSource(SOCKET s, int nWakeFd, const std::atomic<bool>* pbAbandon)
        : m_s(s), m_nWakeFd(nWakeFd), m_pbAbandon(pbAbandon)
    {
    }

    int Receive(unsigned char* pDst, int nLen, int nWaitMs) override;

private:
    int WaitForBytes(int nWaitMs);
    bool Abandoned() const { return m_pbAbandon != nullptr && m_pbAbandon->load(); }

    SOCKET m_s;
    int m_nWakeFd;
    const std::atomic<bool>* m_pbAbandon;
};
