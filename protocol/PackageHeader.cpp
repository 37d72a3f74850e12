/*
 * Converts a package header between its 24 wire bytes and a PackageHeader, field by field at fixed
 * offsets, so neither struct padding nor the host's byte order matters.
 */
#include "protocol/PackageHeader.h"

#include <cstring>

namespace {

std::uint16_t ReadLe16(const unsigned char* p)
{
    // Bytes 34 12 give 0x1234.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void WriteLe16(unsigned char* p, std::uint16_t value)
{
    p[0] = static_cast<unsigned char>(value & 0xFF);
    p[1] = static_cast<unsigned char>(value >> 8);
}

}  // namespace

PackageHeader DecodePackageHeader(const unsigned char* buf)
{
    PackageHeader header;
    header.type = ReadLe16(buf + 0);
    // The tag is copied raw, zeros included; a full 16-byte tag has no terminator.
    std::memcpy(header.tagName, buf + 2, kTagNameSize);
    header.totalPackages = ReadLe16(buf + 18);
    header.currentPackage = ReadLe16(buf + 20);
    header.dataLength = ReadLe16(buf + 22);
    return header;
}

void EncodePackageHeader(const PackageHeader& header, unsigned char* buf)
{
    WriteLe16(buf + 0, header.type);
    std::memcpy(buf + 2, header.tagName, kTagNameSize);
    WriteLe16(buf + 18, header.totalPackages);
    WriteLe16(buf + 20, header.currentPackage);
    WriteLe16(buf + 22, header.dataLength);
}
