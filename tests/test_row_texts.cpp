// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "protocol/PackageHeader.h"
#include "protocol/PackageRecord.h"
#include "protocol/RowTexts.h"

namespace {

using Bytes = std::vector<unsigned char>;
using RowTexts = std::array<std::wstring, kColumnCount>;

// The 24 header bytes written out by hand, least significant byte first.
Bytes HeaderBytes(unsigned type, const Bytes& tag, unsigned total, unsigned current,
                  unsigned dataLength)
{
    // Built without EncodePackageHeader, so that an error shared by the encoder and the decoder
    // cannot cancel itself out in the expected rows. Type 0x0102 becomes the bytes 02 01.
    Bytes bytes = {static_cast<unsigned char>(type & 0xFF), static_cast<unsigned char>(type >> 8)};
    // A short tag is padded with zeros and a tag of the full size gets no terminator, which the
    // table needs for its 16-byte case.
    for (std::size_t i = 0; i < kTagNameSize; ++i)
        bytes.push_back(i < tag.size() ? tag[i] : 0);
    // The order is that of the wire, with total at byte 18, current at 20 and data length at 22.
    for (unsigned value : {total, current, dataLength}) {
        bytes.push_back(static_cast<unsigned char>(value & 0xFF));
        bytes.push_back(static_cast<unsigned char>(value >> 8));
    }
    return bytes;
}

// The announced length and the real data are separate arguments, so a case can announce 1001 bytes
// and hold only 1000.
Bytes Package(unsigned type, const Bytes& tag, unsigned total, unsigned current,
              unsigned dataLength, const Bytes& data)
{
    Bytes bytes = HeaderBytes(type, tag, total, current, dataLength);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// Stops at the first zero byte, so tags with a zero inside are spelled out as Bytes in the table.
Bytes Tag(const char* text)
{
    return Bytes(text, text + std::strlen(text));
}

// Gives 3, 10, 17 and so on, modulo 256. As 7 is odd, the values repeat only after 256 bytes, so
// data that is shifted or dropped changes the text.
Bytes Counting(std::size_t n)
{
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    return data;
}

std::wstring Groups(const Bytes& data)
{
    std::wstring text;
    for (unsigned char byte : data) {
        wchar_t szGroup[8];
        std::swprintf(szGroup, 8, L"<%02X>", byte);
        text += szGroup;
    }
    return text;
}

// One package and the row it must give. The texts are in column order: index, type, size with the
// 24 header bytes, tag, total, current, data length, data.
struct RowCase {
    const char* name;
    Bytes before;  // an earlier package left in buf, or nothing
    Bytes package; // the package received over it
    int nPackageIndex;
    RowTexts texts;
};

// Must stay above the table, whose initialisers read it: objects of one source file are
// initialised in the order of their definitions.
const Bytes kThousand = Counting(1000);

// In the 16-byte tag case the next field holds 0x5251, the bytes 'Q' and 'R', so a read past the
// tag would show as letters; the text itself ends after 15 characters. Announcing 65535 gives size
// 65559, which does not fit in 16 bits. Above 1000 bytes the data text ends in "...".
const RowCase kRowCases[] = {
    {"no data", {}, Package(1, Tag("ABC"), 1, 1, 0, {}), 1,
     {L"1", L"1", L"24", L"ABC", L"1", L"1", L"0", L""}},
    {"1000 data bytes", {}, Package(7, Tag("full"), 3, 2, 1000, kThousand), 12,
     {L"12", L"7", L"1024", L"full", L"3", L"2", L"1000", Groups(kThousand)}},
    {"16-bit fields of 0xFFFF", {}, Package(0xFFFF, Tag("max"), 0xFFFF, 0xFFFF, 0, {}),
     2147483647, {L"2147483647", L"65535", L"24", L"max", L"65535", L"65535", L"0", L""}},
    {"mixed byte order", {}, Package(0x0102, Tag("x"), 0x8001, 0x00FF, 3, {1, 2, 3}), 5,
     {L"5", L"258", L"27", L"x", L"32769", L"255", L"3", L"<01><02><03>"}},
    {"tag of 16 bytes without a zero", {},
     Package(2, Tag("ABCDEFGHIJKLMNOP"), 0x5251, 1, 0, {}), 1,
     {L"1", L"2", L"24", L"ABCDEFGHIJKLMNO", L"21073", L"1", L"0", L""}},
    {"zero at the fourth tag byte", {},
     Package(2, Bytes{'a', 'b', 'c', 0, 'x', 'y', 'z'}, 1, 1, 0, {}), 1,
     {L"1", L"2", L"24", L"abc", L"1", L"1", L"0", L""}},
    {"tag starting with a zero", {}, Package(2, Bytes{0, 'a', 'b'}, 1, 1, 0, {}), 1,
     {L"1", L"2", L"24", L"", L"1", L"1", L"0", L""}},
    {"tag bytes above 0x7F", {}, Package(2, Bytes{0xE9, 't', 0xE9, 0x80, 0xFF}, 1, 1, 0, {}), 1,
     {L"1", L"2", L"24", L"\u00E9t\u00E9\u0080\u00FF", L"1", L"1", L"0", L""}},
    {"data 00 0A FF", {}, Package(3, Tag("hex"), 1, 1, 3, {0x00, 0x0A, 0xFF}), 3,
     {L"3", L"3", L"27", L"hex", L"1", L"1", L"3", L"<00><0A><FF>"}},
    {"8 data bytes after 20", Package(4, Tag("first-long-tag!"), 9, 9, 20, Counting(20)),
     Package(4, Tag("b"), 1, 1, 8, {1, 2, 3, 4, 5, 6, 7, 0x88}), 2,
     {L"2", L"4", L"32", L"b", L"1", L"1", L"8", L"<01><02><03><04><05><06><07><88>"}},
    {"1001 announced", {}, Package(5, Tag("big"), 1, 1, 1001, kThousand), 1,
     {L"1", L"5", L"1025", L"big", L"1", L"1", L"1001", Groups(kThousand) + L"..."}},
    {"65535 announced", {}, Package(5, Tag("huge"), 1, 1, 65535, kThousand), 1,
     {L"1", L"5", L"65559", L"huge", L"1", L"1", L"65535", Groups(kThousand) + L"..."}},
};

// Renders the row from buffers of exactly the worker's sizes, so that a sanitizer build sees
// any access outside them. pTempBuf is not cleared between cells, as in the worker.
RowTexts RenderRow(const unsigned char* buf, wchar_t* pTempBuf, int nPackageIndex)
{
    const PackageHeader header = DecodePackageHeader(buf);
    RowTexts texts;
    for (int nColumn = 0; nColumn < kColumnCount; ++nColumn) {
        const std::size_t n =
            RenderPackageCell(pTempBuf, nColumn, nPackageIndex, header, buf + kHeaderSize);
        texts[nColumn] = pTempBuf;
        // The string was copied up to the first null, so this holds only if the returned length
        // agrees with where the terminator was written.
        EXPECT_EQ(n, texts[nColumn].size()) << "column " << nColumn;
    }
    return texts;
}

void Receive(unsigned char* buf, const Bytes& package)
{
    ASSERT_LE(package.size(), kBufSize);
    // Bytes behind the package are left as they were, as when a shorter package arrives over a
    // longer one.
    std::copy(package.begin(), package.end(), buf);
}

TEST(RowTexts, EveryCellOfTheCaseTable)
{
    for (const RowCase& c : kRowCases) {
        SCOPED_TRACE(c.name);
        auto buf = std::make_unique<unsigned char[]>(kBufSize);
        auto pTempBuf = std::make_unique<wchar_t[]>(kTextBufSize);
        // Both buffers start with visible filler, so that a cell reading past the package or
        // lacking its terminator gives a wrong text instead of a lucky zero.
        std::fill_n(buf.get(), kBufSize, 0xAA);
        std::fill_n(pTempBuf.get(), kTextBufSize, L'#');
        if (!c.before.empty()) {
            Receive(buf.get(), c.before);
            // The result is dropped; the call is there to leave the earlier row's text in the
            // buffer. In the case of 8 data bytes after 20, none of the 12 left over may appear.
            RenderRow(buf.get(), pTempBuf.get(), 1);
        }
        Receive(buf.get(), c.package);
        const RowTexts texts = RenderRow(buf.get(), pTempBuf.get(), c.nPackageIndex);
        for (int nColumn = 0; nColumn < kColumnCount; ++nColumn)
            EXPECT_EQ(texts[nColumn], c.texts[nColumn]) << "column " << nColumn;
    }
}

TEST(PackageHeader, DecodesAndEncodesLittleEndianFieldsAtTheirOffsets)
{
    // The two bytes of each number differ, so swapped bytes would be noticed: 34 12 is 0x1234 and
    // E8 03 is 1000. The value 0x8001 has its top bit set, which a signed field would turn
    // negative.
    const unsigned char buf[kHeaderSize] = {
        0x34, 0x12,                                            // type
        'T', 'a', 'g', 0, 'h', 'i', 'd', 'd', 'e', 'n', 1, 2, 3, 4, 5, 0xE9,  // tagName
        0xCD, 0xAB,                                            // totalPackages
        0x01, 0x80,                                            // currentPackage
        0xE8, 0x03,                                            // dataLength
    };
    const PackageHeader header = DecodePackageHeader(buf);
    EXPECT_EQ(header.type, 0x1234);
    EXPECT_EQ(header.totalPackages, 0xABCD);
    EXPECT_EQ(header.currentPackage, 0x8001);
    EXPECT_EQ(header.dataLength, 1000);
    // All 16 bytes count, including those behind the zero. A decoder that stopped at the zero
    // could not give back the same header when it is encoded again.
    EXPECT_EQ(0, std::memcmp(header.tagName, buf + 2, kTagNameSize));

    unsigned char encoded[kHeaderSize + 1];
    // A guard byte just past the header, which changes if the encoder writes too far.
    encoded[kHeaderSize] = 0x5A;
    EncodePackageHeader(header, encoded);
    EXPECT_EQ(0, std::memcmp(encoded, buf, kHeaderSize));
    EXPECT_EQ(encoded[kHeaderSize], 0x5A);
}

}  // namespace

TEST(SenderText, WritesIPv6InBracketsAndReadsBothBack)
{
    for (const char* szText : {"127.0.0.1:45174", "0.0.0.0:0", "[::1]:502", "[fd00::1:2]:65535",
                               "[::ffff:10.0.0.1]:7"}) {
        PackageSender sender;
        ASSERT_TRUE(ParseSenderText(szText, sender)) << szText;
        EXPECT_EQ(SenderText(sender), szText);
    }
    PackageSender sender;
    // The address is written back in its shortest form, not as it was typed.
    ASSERT_TRUE(ParseSenderText("[0:0::1]:5", sender));
    EXPECT_EQ(SenderAddressText(sender), "::1");
    // Here the port is required, unlike in a rule's "sender". The list covers a missing, empty,
    // too large and non-numeric port, IPv6 without brackets, no colon after the bracket, an
    // address of three parts, and IPv4 in brackets.
    for (const char* szBad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "::1:5", "[::1]5",
                              "[::1]:x", "1.2.3:4", "[1.2.3.4]:5"})
        EXPECT_FALSE(ParseSenderText(szBad, sender)) << szBad;
}
