// SPDX-License-Identifier: GPL-3.0-or-later
#include "sender/PackageWriter.h"

#include <algorithm>

#include "sender/SendOptions.h"

PackageWriter::PackageWriter(const SendOptions& options)
    : m_nSkip(options.nSkip), m_bytes(kHeaderSize)
{
    m_header.type = options.type;
    std::copy_n(options.strTag.begin(), std::min(options.strTag.size(), kTagNameSize),
                m_header.tagName);
    m_header.totalPackages = options.totalPackages;
    m_header.currentPackage = options.firstCurrent;
    m_header.dataLength = static_cast<std::uint16_t>(options.data.size());
    m_bytes.insert(m_bytes.end(), options.data.begin(), options.data.end());
}

const std::vector<unsigned char>& PackageWriter::Next()
{
    if (m_nSkip != 0 && ++m_nNumbers % m_nSkip == 0) {
        Advance();
        ++m_nNumbers;
    }
    EncodePackageHeader(m_header, m_bytes.data());
    Advance();
    return m_bytes;
}

void PackageWriter::Advance()
{
    const std::uint16_t total = m_header.totalPackages;
    if (total != 0 && m_header.currentPackage >= total)
        m_header.currentPackage = 1;
    else
        ++m_header.currentPackage;
}
