#pragma once

#include <cstddef>
#include <cstdint>

// Sizes of one package on the wire and of the worker's receive buffer `buf`.
inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kTagNameSize = 16;
inline constexpr std::size_t kBufSize = 1024;
inline constexpr std::size_t kMaxDataInBuf = kBufSize - kHeaderSize;  // 1000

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
