/*
 * Fill replaces the buffer with one receive and Take hands it out from the front, so filling while
 * bytes are held would lose them.
 */
#include "ReadAhead.h"

#include <cerrno>
#include <cstring>

#include "Socket.h"

int ReadAhead::Fill(ByteSource& source, int nWaitMs)
{
    Reset();
    const int n = source.Receive(m_data, kSize, nWaitMs);
    if (n > kSize) {
        errno = EIO;  // a source that overran what was asked
        return ByteSource::kFailed;
    }
    // On 0 or a negative result the buffer stays empty and the tick keeps its earlier value.
    if (n > 0) {
        m_nEnd = n;
        m_dwFillTick = GetTickCount();
    }
    return n;
}

std::size_t ReadAhead::Take(unsigned char* pDst, std::size_t nLen)
{
    const std::size_t nHeld = static_cast<std::size_t>(m_nEnd - m_nStart);
    const std::size_t n = nLen < nHeld ? nLen : nHeld;
    if (pDst != nullptr && n > 0)
        std::memcpy(pDst, m_data + m_nStart, n);
    m_nStart += static_cast<int>(n);
    return n;
}
