// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/LayoutValues.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "protocol/ConsoleText.h"
#include "protocol/HexGroups.h"
#include "protocol/PackageRecord.h"

namespace {

// Turns the raw data bytes of a package into typed field values, and those into the text that is
// shown. DecodeField checks a field against the kept bytes and hands it to a text, hex or number
// decoder. A number is first gathered into a 64-bit integer and then becomes a name, a scaled real
// or a plain integer. FieldValueText renders one value, and ValuesText decodes and joins the
// fields of a layout. Nothing is kept between calls.
std::uint64_t ReadBits(const LayoutField& field, const unsigned char* p)
{
    std::uint64_t nBits = 0;
    for (std::size_t i = 0; i < field.nSize; ++i) {
        // The most significant byte is taken first in either order: a 2-byte little-endian field
        // holding 34 12 reads index 1, then index 0, and gives 0x1234.
        const std::size_t nByte = field.bBigEndian ? i : field.nSize - 1 - i;
        nBits = nBits << 8 | p[nByte];
    }
    return nBits;
}

// Moves the field's top bit to bit 63 and lets the signed shift copy it back down: the single byte
// 0xFE is shifted by 56 each way and comes out as -2. nSize must be 1 to 8, since a shift by 64 is
// undefined.
std::int64_t SignExtend(std::uint64_t nBits, std::size_t nSize)
{
    const int nShift = static_cast<int>(64 - 8 * nSize);
    return static_cast<std::int64_t>(nBits << nShift) >> nShift;
}

double FloatOf(const LayoutField& field, std::uint64_t nBits)
{
    if (field.nSize == 4) {
        const auto n32 = static_cast<std::uint32_t>(nBits);
        float f;
        std::memcpy(&f, &n32, sizeof f);
        return f;
    }
    double d;
    std::memcpy(&d, &nBits, sizeof d);
    return d;
}

// Numbers are shown with at most 15 digits (7 for a 4-byte float), so that 215 * 0.1 reads
// 21.5; the value is the number that text stands for, so JSON writes the same.
void SetReal(FieldValue& value, double d, bool bSingle)
{
    value.kind = FieldValue::Kind::Real;
    char sz[64];
    const auto result = std::to_chars(sz, sz + sizeof sz, d, std::chars_format::general, bSingle ? 7 : 15);
    // to_chars writes no terminating zero, so the end of the text comes from result.ptr.
    value.text.assign(sz, result.ptr);
    value.dReal = std::isfinite(d) ? std::strtod(value.text.c_str(), nullptr) : d;
}

void DecodeText(const LayoutField& field, const unsigned char* p, FieldValue& value)
{
    // The search stops at the field's end, so a text that fills its field needs no zero byte.
    const void* pZero = std::memchr(p, 0, field.nSize);
    const std::size_t nLen = pZero != nullptr ? static_cast<const unsigned char*>(pZero) - p : field.nSize;
    value.kind = FieldValue::Kind::Text;
    value.text.assign(reinterpret_cast<const char*>(p), nLen);
}

void DecodeHex(const LayoutField& field, const unsigned char* p, FieldValue& value)
{
    value.kind = FieldValue::Kind::Hex;
    value.text.resize(field.nSize * 2);
    for (std::size_t i = 0; i < field.nSize; ++i)
        std::memcpy(value.text.data() + 2 * i, kByteGroups[p[i]].data() + 1, 2);
}

void DecodeNumber(const LayoutField& field, const unsigned char* p, FieldValue& value)
{
    std::uint64_t nBits = ReadBits(field, p);
    if (field.kind == FieldKind::Float) {
        const double d = FloatOf(field, nBits);
        SetReal(value, field.bScaled ? d * field.dScale + field.dOffset : d, field.nSize == 4);
        return;
    }
    // Bits [4, 2] of 0x35 give 0x35 >> 4 = 3, and 3 & 3 = 3. A width of 64 has its own mask
    // because 1 << 64 is undefined.
    if (field.nBitWidth > 0)
        nBits = nBits >> field.nBitFrom & (field.nBitWidth == 64 ? ~0ull : (1ull << field.nBitWidth) - 1);
    const bool bSigned = field.kind == FieldKind::Signed;
    value.bInteger = true;
    value.nInteger = bSigned ? SignExtend(nBits, field.nSize) : static_cast<std::int64_t>(nBits);
    // A name wins over scale. An unsigned value above INT64_MAX turns negative in nInteger, so
    // without the range test a u64 of all ones would take the name given to -1.
    if (const std::string* pName = field.NameOf(value.nInteger);
        pName != nullptr && (bSigned || nBits <= static_cast<std::uint64_t>(INT64_MAX))) {
        value.kind = FieldValue::Kind::Name;
        value.text = *pName;
    } else if (field.bScaled) {
        const double d = bSigned ? static_cast<double>(value.nInteger) : static_cast<double>(nBits);
        SetReal(value, d * field.dScale + field.dOffset, false);
    } else if (bSigned) {
        value.kind = FieldValue::Kind::Signed;
        value.nSigned = value.nInteger;
    } else {
        value.kind = FieldValue::Kind::Unsigned;
        value.nUnsigned = nBits;
    }
}

}  // namespace

FieldValue DecodeField(const LayoutField& field, const unsigned char* pData, std::size_t nKept)
{
    FieldValue value;
    // Testing nAt first keeps the subtraction from wrapping below zero. With 1000 bytes kept, a
    // 4-byte field at 998 has only 2 left and gets no value.
    if (field.nAt >= nKept || field.nSize > nKept - field.nAt)
        return value;
    const unsigned char* p = pData + field.nAt;
    switch (field.kind) {
    case FieldKind::Text: DecodeText(field, p, value); break;
    case FieldKind::Hex: DecodeHex(field, p, value); break;
    default: DecodeNumber(field, p, value); break;
    }
    return value;
}

std::string FieldValueText(const LayoutField& field, const FieldValue& value)
{
    std::string text;
    switch (value.kind) {
    case FieldValue::Kind::None: return text;
    case FieldValue::Kind::Unsigned: text = std::to_string(value.nUnsigned); break;
    case FieldValue::Kind::Signed: text = std::to_string(value.nSigned); break;
    case FieldValue::Kind::Real: text = value.text; break;
    case FieldValue::Kind::Text: AppendConsoleLatin1(text, value.text); return text;
    case FieldValue::Kind::Name:
    case FieldValue::Kind::Hex: return value.text;
    }
    // Only plain and scaled numbers get here; the other kinds have returned without a unit.
    if (!field.unit.empty())
        text += " " + field.unit;
    return text;
}

std::string ValuesText(const PackageLayout* pLayout, const PackageRecord& record)
{
    std::string text;
    if (pLayout == nullptr)
        return text;
    for (const LayoutField& field : pLayout->fields) {
        if (!text.empty())
            text += ' ';
        text += field.name + "=" + FieldValueText(field, DecodeField(field, record.Data(), record.KeptDataLength()));
    }
    return text;
}
