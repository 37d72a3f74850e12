#include "ui/RowRecord.h"

#include <algorithm>

void RowRecord::Assign(const PackageRecord& record)
{
    bValid = true;
    nPackageIndex = record.nPackageIndex;
    sender = record.sender;
    nArrivalMs = record.nArrivalMs;
    nBytes = static_cast<std::uint16_t>(kHeaderSize + record.KeptDataLength());
    std::copy(record.pBytes, record.pBytes + nBytes, bytes.begin());
}

PackageRecord RowRecord::View() const
{
    PackageRecord record;
    record.nPackageIndex = nPackageIndex;
    record.sender = sender;
    record.nArrivalMs = nArrivalMs;
    record.pBytes = bytes.data();
    return record;
}
