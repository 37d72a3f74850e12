// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>

#include "protocol/PackageRecord.h"

// A package row's record as the table keeps it beside the row's texts: a fixed-size copy of
// the header and the kept data bytes, with who sent it and when, so a slot is reused from row
// to row without allocating.
struct RowRecord {
    bool bValid = false;  // false: no row
    int nPackageIndex = 0;
    PackageSender sender;
    std::uint64_t nConnection = 0;
    std::uint64_t nConnectionPackage = 0;
    std::int64_t nArrivalMs = 0;
    PackageCheck check;  // for the saved rows; the table shows every package by itself
    std::uint16_t nBytes = 0;  // header and kept data
    std::array<unsigned char, kBufSize> bytes{};

    void Assign(const PackageRecord& record);
    // Valid as long as this object is and is not assigned again.
    PackageRecord View() const;
};
