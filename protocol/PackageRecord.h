// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/PackageCheck.h"
#include "protocol/PackageHeader.h"

// Who sent a package: an IPv4 address in host byte order, or an IPv6 address in network
// order when bIPv6, and the port in host byte order.
struct PackageSender {
    std::uint32_t nAddress = 0;
    std::uint16_t nPort = 0;
    bool bIPv6 = false;
    std::array<unsigned char, 16> ipv6{};

    bool operator==(const PackageSender&) const = default;
};

// One received package with its provenance, as it travels from the worker to whatever shows
// it. `pBytes` points at the 24 header bytes followed by the kept data bytes (at most
// kMaxDataInBuf of the header's dataLength); the bytes belong to the caller and are only
// valid during the call that hands the record over.
struct PackageRecord {
    int nPackageIndex = 0;
    std::uint64_t nConnection = 0;  // 1, 2, 3 ... over the process's connections
    std::uint64_t nConnectionPackage = 0;  // 1, 2, 3 ... over its connection's packages
    PackageSender sender;
    std::int64_t nArrivalUs = 0;  // wall-clock microseconds since the epoch of its last byte
    std::int64_t nArrivalMs = 0;  // the same in milliseconds
    int nIntervalMs = 0;          // since the package before it, from any client
    const unsigned char* pBytes = nullptr;
    PackageCheck check;           // against the package before it of its stream

    PackageHeader Header() const { return DecodePackageHeader(pBytes); }
    std::uint16_t DataLength() const;
    // The data bytes that were kept: min(dataLength, kMaxDataInBuf).
    std::size_t KeptDataLength() const;
    const unsigned char* Data() const { return pBytes + kHeaderSize; }
};

// Renders cell `nColumn` of the record's row into `pTempBuf` (kTextBufSize wide characters)
// as RenderPackageCell does; returns the text's length.
std::size_t RenderRecordCell(wchar_t* pTempBuf, int nColumn, const PackageRecord& record);

// "127.0.0.1:45174", "[::1]:45174".
std::string SenderText(const PackageSender& sender);
// The address alone: "127.0.0.1", "::1".
std::string SenderAddressText(const PackageSender& sender);
// Reads what SenderText writes; false for any other text.
bool ParseSenderText(const std::string& text, PackageSender& sender);
