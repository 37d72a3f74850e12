// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/PackageRecord.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "protocol/RowTexts.h"

std::uint16_t PackageRecord::DataLength() const
{
    return HeaderDataLength(pBytes);
}

// Bounds every read through Data(): a header that states 1500 data bytes still has only 1000
// behind it.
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

std::string SenderAddressText(const PackageSender& sender)
{
    char szAddress[INET6_ADDRSTRLEN] = {};
    if (sender.bIPv6) {
        ::inet_ntop(AF_INET6, sender.ipv6.data(), szAddress, sizeof szAddress);
        return szAddress;
    }
    // The address is in host byte order, so the top byte is the first number: 0x7F000001 gives
    // 127.0.0.1.
    const std::uint32_t a = sender.nAddress;
    return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 0xFF) + '.' +
           std::to_string((a >> 8) & 0xFF) + '.' + std::to_string(a & 0xFF);
}

std::string SenderText(const PackageSender& sender)
{
    const std::string strPort = std::to_string(sender.nPort);
    if (sender.bIPv6)
        return '[' + SenderAddressText(sender) + "]:" + strPort;
    return SenderAddressText(sender) + ':' + strPort;
}

// Clears `sender` first, so a failed parse does not leave the caller's old value in it.
bool ParseSenderText(const std::string& text, PackageSender& sender)
{
    sender = PackageSender{};
    // The last colon is the one before the port, as an IPv6 address has colons of its own.
    const std::size_t nColon = text.rfind(':');
    if (nColon == std::string::npos || nColon + 1 == text.size())
        return false;
    char* pEnd = nullptr;
    const unsigned long nPort = std::strtoul(text.c_str() + nColon + 1, &pEnd, 10);
    if (*pEnd != '\0' || nPort > 0xFFFF)
        return false;
    sender.nPort = static_cast<std::uint16_t>(nPort);
    // For "[::1]:45174" the last colon is at 5, so the 3 characters from 1 on are the address,
    // "::1".
    if (text.front() == '[' && nColon >= 2 && text[nColon - 1] == ']') {
        sender.bIPv6 = true;
        return ::inet_pton(AF_INET6, text.substr(1, nColon - 2).c_str(), sender.ipv6.data()) == 1;
    }
    in_addr addr{};
    if (::inet_pton(AF_INET, text.substr(0, nColon).c_str(), &addr) != 1)
        return false;
    // inet_pton writes network order, while nAddress is kept in host order.
    sender.nAddress = ntohl(addr.s_addr);
    return true;
}
