// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/RowRecord.h"

#include <algorithm>

void RowRecord::Assign(const PackageRecord& record)
{
    bValid = true;
    nPackageIndex = record.nPackageIndex;
    sender = record.sender;
    nConnection = record.nConnection;
    nConnectionPackage = record.nConnectionPackage;
    nArrivalMs = record.nArrivalMs;
    check = record.check;
    nBytes = static_cast<std::uint16_t>(kHeaderSize + record.KeptDataLength());
    std::copy(record.pBytes, record.pBytes + nBytes, bytes.begin());
}

PackageRecord RowRecord::View() const
{
    PackageRecord record;
    record.nPackageIndex = nPackageIndex;
    record.sender = sender;
    record.nConnection = nConnection;
    record.nConnectionPackage = nConnectionPackage;
    record.nArrivalMs = nArrivalMs;
    record.check = check;
    record.pBytes = bytes.data();
    return record;
}
