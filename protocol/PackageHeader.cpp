// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/PackageHeader.h"

#include <cstring>

namespace {

// Converts a package header between its 24 wire bytes and a struct, both ways through the same
// offsets. The 16-bit fields are put together and taken apart byte by byte, so the result does not
// depend on the host's byte order.
std::uint16_t ReadLe16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void WriteLe16(unsigned char* p, std::uint16_t value)
{
    // 0x1234 is written as 34 12.
    p[0] = static_cast<unsigned char>(value & 0xFF);
    p[1] = static_cast<unsigned char>(value >> 8);
}

}  // namespace

PackageHeader DecodePackageHeader(const unsigned char* buf)
{
    PackageHeader header;
    header.type = ReadLe16(buf + kTypeOffset);
    // The tag is copied as 16 raw bytes and may have no terminating zero.
    std::memcpy(header.tagName, buf + kTagNameOffset, kTagNameSize);
    header.totalPackages = ReadLe16(buf + kTotalPackagesOffset);
    header.currentPackage = ReadLe16(buf + kCurrentPackageOffset);
    header.dataLength = ReadLe16(buf + kDataLengthOffset);
    return header;
}

void EncodePackageHeader(const PackageHeader& header, unsigned char* buf)
{
    WriteLe16(buf + kTypeOffset, header.type);
    std::memcpy(buf + kTagNameOffset, header.tagName, kTagNameSize);
    WriteLe16(buf + kTotalPackagesOffset, header.totalPackages);
    WriteLe16(buf + kCurrentPackageOffset, header.currentPackage);
    WriteLe16(buf + kDataLengthOffset, header.dataLength);
}
