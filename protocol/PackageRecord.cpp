#include "protocol/PackageRecord.h"

#include "protocol/RowTexts.h"

std::uint16_t PackageRecord::DataLength() const
{
    return HeaderDataLength(pBytes);
}

std::size_t PackageRecord::KeptDataLength() const
{
    const std::size_t nData = DataLength();
    return nData < kMaxDataInBuf ? nData : kMaxDataInBuf;
}

std::size_t RenderRecordCell(wchar_t* pTempBuf, int nColumn, const PackageRecord& record)
{
    return RenderPackageCell(pTempBuf, nColumn, record.nPackageIndex, record.Header(),
                             record.Data());
}

std::string SenderText(const PackageSender& sender)
{
    const std::uint32_t a = sender.nAddress;
    return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 0xFF) + '.' +
           std::to_string((a >> 8) & 0xFF) + '.' + std::to_string(a & 0xFF) + ':' +
           std::to_string(sender.nPort);
}
