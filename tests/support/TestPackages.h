// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/PackageHeader.h"

// The bytes of one package as a client sends them: the header, then `data`. A non-negative
// `nAnnouncedLength` goes into the header instead of the data's size, for packages that end
// early or run on.
inline std::vector<unsigned char> MakePackage(std::uint16_t type, std::string_view tag,
                                              std::uint16_t total, std::uint16_t current,
                                              const std::vector<unsigned char>& data,
                                              int nAnnouncedLength = -1)
{
    PackageHeader header;
    header.type = type;
    std::copy_n(tag.begin(), std::min(tag.size(), kTagNameSize), header.tagName);
    header.totalPackages = total;
    header.currentPackage = current;
    header.dataLength = static_cast<std::uint16_t>(
        nAnnouncedLength >= 0 ? nAnnouncedLength : static_cast<int>(data.size()));
    std::vector<unsigned char> bytes(kHeaderSize);
    EncodePackageHeader(header, bytes.data());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// `n` data bytes 0, 1, 2, ..., 255, 0, 1, ...: a cut or a shift in them shows in every row.
inline std::vector<unsigned char> CountingData(std::size_t n)
{
    std::vector<unsigned char> data(n);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<unsigned char>(i);
    return data;
}

// The only package of its message, with `dataLength` counting data bytes.
inline std::vector<unsigned char> MakeCountingPackage(std::string_view tag, std::uint16_t dataLength,
                                                      std::uint16_t type = 7)
{
    return MakePackage(type, tag, 1, 1, CountingData(dataLength));
}
