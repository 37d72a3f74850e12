// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/RowTexts.h"

#include <cwchar>
#include <string_view>

#include "protocol/HexGroups.h"

namespace {

// The tag is 8-bit text; each byte becomes the character of the same value (Latin-1).
std::size_t RenderTagName(wchar_t* pTempBuf, const PackageHeader& header)
{
    std::size_t n = 0;
    // Stops at the first zero byte or after 15 characters, so a tag that fills all 16 bytes is
    // shown without its last one.
    while (n < kTagTextMax && header.tagName[n] != 0) {
        pTempBuf[n] = static_cast<wchar_t>(header.tagName[n]);
        ++n;
    }
    pTempBuf[n] = L'\0';
    return n;
}

std::size_t RenderDataHex(wchar_t* pTempBuf, const PackageHeader& header,
                          const unsigned char* data)
{
    // Each data byte takes four characters and the dots three; the strict less-than leaves one
    // place for the terminator.
    static_assert(kMaxDataInBuf * (kByteTextSize - 1) + 3 < kTextBufSize);
    // The header's length is only what the sender announced, so it is bounded here before it
    // limits the reads from data.
    const std::size_t nShown =
        header.dataLength < kMaxDataInBuf ? header.dataLength : kMaxDataInBuf;
    std::size_t n = 0;
    for (std::size_t i = 0; i < nShown; ++i) {
        const ByteGroup& group = kByteGroups[data[i]];
        for (const char ch : group)
            pTempBuf[n++] = static_cast<wchar_t>(ch);
    }
    if (header.dataLength > kMaxDataInBuf) {
        std::wmemcpy(pTempBuf + n, L"...", 3);
        n += 3;
    }
    pTempBuf[n] = L'\0';
    return n;
}

}  // namespace

// Written out by hand: wide formatting costs more than the rest of a row's texts together.
std::size_t FormatNumber(wchar_t* pTempBuf, long value)
{
    wchar_t szDigits[24];
    // Negated as unsigned because the smallest long has no positive counterpart; its magnitude
    // still comes out right.
    unsigned long nRest = value < 0 ? 0UL - static_cast<unsigned long>(value)
                                    : static_cast<unsigned long>(value);
    std::size_t nDigits = 0;
    // Digits come out lowest first: 205 is stored as 5, 0, 2 and copied back in reverse below.
    // Testing at the end gives 0 its one digit.
    do {
        szDigits[nDigits++] = static_cast<wchar_t>(L'0' + nRest % 10);
        nRest /= 10;
    } while (nRest != 0);
    std::size_t n = 0;
    if (value < 0)
        pTempBuf[n++] = L'-';
    while (nDigits > 0)
        pTempBuf[n++] = szDigits[--nDigits];
    pTempBuf[n] = L'\0';
    return n;
}

std::size_t FormatIntervalText(wchar_t* pTempBuf, int nIntervalMs)
{
    static constexpr std::wstring_view kPrefix = L"Interval: ";
    std::wmemcpy(pTempBuf, kPrefix.data(), kPrefix.size());
    std::size_t nLen = kPrefix.size() + FormatNumber(pTempBuf + kPrefix.size(), nIntervalMs);
    // Overwrites the terminator FormatNumber left. For 100, ten prefix characters and three digits
    // put the m at index 13, and 15 is returned.
    pTempBuf[nLen++] = L'm';
    pTempBuf[nLen++] = L's';
    pTempBuf[nLen] = L'\0';
    return nLen;
}

std::size_t RenderPackageCell(wchar_t* pTempBuf, int nColumn, int nPackageIndex,
                              const PackageHeader& header, const unsigned char* data)
{
    switch (nColumn) {
    case 0: return FormatNumber(pTempBuf, nPackageIndex);
    case 1: return FormatNumber(pTempBuf, header.type);
    // The announced length plus the header, added as long so that a length near 65535 does not
    // wrap at 16 bits.
    case 2: return FormatNumber(pTempBuf, header.dataLength + static_cast<long>(kHeaderSize));
    case 3: return RenderTagName(pTempBuf, header);
    case 4: return FormatNumber(pTempBuf, header.totalPackages);
    case 5: return FormatNumber(pTempBuf, header.currentPackage);
    case 6: return FormatNumber(pTempBuf, header.dataLength);
    case 7: return RenderDataHex(pTempBuf, header, data);
    default:
        pTempBuf[0] = L'\0';
        return 0;
    }
}
