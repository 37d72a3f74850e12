#pragma once

#include <cstddef>
#include <cstdint>

#include "PackageReader.h"

// Bytes received from one client ahead of what has been taken, so that one receive can bring
// several packages. Between package reads the bytes held always begin at a package boundary.
class ReadAhead {
public:
    static constexpr int kSize = 16384;

    void Reset() { m_nStart = m_nEnd = 0; }
    bool HasBytes() const { return m_nStart < m_nEnd; }
    int Buffered() const { return m_nEnd - m_nStart; }
    // When the last fill's bytes arrived; the bytes held all came with it.
    std::uint32_t FillTick() const { return m_dwFillTick; }

    // Only when nothing is held: one receive of up to kSize bytes; returns what the source
    // returned.
    int Fill(ByteSource& source, int nWaitMs);
    // Moves up to `nLen` held bytes to `pDst` (nullptr drops them); returns how many.
    std::size_t Take(unsigned char* pDst, std::size_t nLen);

private:
    unsigned char m_data[kSize];
    int m_nStart = 0;
    int m_nEnd = 0;
    std::uint32_t m_dwFillTick = 0;
};
