// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>

// Sizes of one package on the wire and of the worker's receive buffer `buf`.
inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kTagNameSize = 16;
inline constexpr std::size_t kBufSize = 1024;
inline constexpr std::size_t kMaxDataInBuf = kBufSize - kHeaderSize;  // 1000

// The 24 bytes of a package's header, the 16-bit fields least significant byte first; the
// data bytes follow:
//
//    0      2                        18       20        22       24
//    +------+------------------------+--------+---------+--------+----------
//    | type | tag name (16 bytes)    | total  | current | data   | data ...
//    |      |                        | pkgs   | package | length |
//    +------+------------------------+--------+---------+--------+----------
inline constexpr std::size_t kTypeOffset = 0;
inline constexpr std::size_t kTagNameOffset = 2;
inline constexpr std::size_t kTotalPackagesOffset = 18;
inline constexpr std::size_t kCurrentPackageOffset = 20;
inline constexpr std::size_t kDataLengthOffset = 22;

// The data length field of the header at `pHeader`.
inline std::uint16_t HeaderDataLength(const unsigned char* pHeader)
{
    return static_cast<std::uint16_t>(pHeader[kDataLengthOffset] |
                                      (pHeader[kDataLengthOffset + 1] << 8));
}

struct PackageHeader {
    std::uint16_t type = 0;
    unsigned char tagName[kTagNameSize] = {};
    std::uint16_t totalPackages = 0;
    std::uint16_t currentPackage = 0;
    std::uint16_t dataLength = 0;
};

// Decodes bytes 0 to 23 of `buf`; the 16-bit fields are little-endian as they arrive.
PackageHeader DecodePackageHeader(const unsigned char* buf);

// Writes `header` as bytes 0 to 23 of `buf`, the 16-bit fields least significant byte first.
void EncodePackageHeader(const PackageHeader& header, unsigned char* buf);
