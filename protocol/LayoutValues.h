// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/PackageLayouts.h"

struct PackageRecord;

// One field's value in one package. A field that reaches past the kept data has none.
struct FieldValue {
    enum class Kind { None, Unsigned, Signed, Real, Name, Text, Hex };
    Kind kind = Kind::None;
    std::uint64_t nUnsigned = 0;
    std::int64_t nSigned = 0;
    double dReal = 0.0;
    std::string text;  // Name: the word; Text: the bytes before the first zero; Hex: the digits
    // The integer the bytes hold, before names and scale: what a filter's number compares
    // with for a named field.
    bool bInteger = false;
    std::int64_t nInteger = 0;

    bool IsNumber() const { return kind == Kind::Unsigned || kind == Kind::Signed || kind == Kind::Real; }
};

// Reads `field` from the data bytes, of which `nKept` are there.
FieldValue DecodeField(const LayoutField& field, const unsigned char* pData, std::size_t nKept);

// The value as shown: "21.5 C", "on", "AB12" (a text escaped as tags are in one line,
// a backslash, tab and line break as \\, \t, \n, other control bytes as \xNN), "" for none.
std::string FieldValueText(const LayoutField& field, const FieldValue& value);

// "temp=21.5 C state=on serial=AB12" for the package's layout, "" when none applies.
std::string ValuesText(const PackageLayout* pLayout, const PackageRecord& record);
