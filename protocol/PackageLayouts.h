// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/PackageCondition.h"
#include "protocol/PackageRecord.h"

// What a field's bytes are read as.
enum class FieldKind { Unsigned, Signed, Float, Text, Hex };

// One named value in a package's data bytes.
struct LayoutField {
    std::string name;
    std::string as;  // as the file writes it: "i16le", "text:8"
    std::size_t nAt = 0;  // offset in the data bytes
    std::size_t nSize = 0;
    FieldKind kind = FieldKind::Unsigned;
    bool bBigEndian = false;
    int nBitFrom = 0;
    int nBitWidth = 0;  // 0: the whole value
    bool bScaled = false;  // a scale or offset was given: the value is raw * scale + offset
    double dScale = 1.0;
    double dOffset = 0.0;
    std::string unit;
    std::vector<std::pair<std::int64_t, std::string>> names;  // sorted by value

    bool IsNumber() const { return kind != FieldKind::Text && kind != FieldKind::Hex; }
    // The word for integer `nValue`, or null.
    const std::string* NameOf(std::int64_t nValue) const;
};

struct PackageLayout {
    PackageCondition when;
    std::vector<LayoutField> fields;
};

// A layouts file, parsed once: which data bytes of which packages mean what. The first
// layout whose `when` matches a package applies to it.
class PackageLayouts {
public:
    // Parses `text`; on failure returns false, changes nothing and sets `error` to one line
    // naming `name`, what is wrong and where.
    bool Parse(const std::string& text, const std::string& name, std::string& error);
    // Reads and parses the file at `path`, with the same kind of one-line error.
    bool Load(const std::string& path, std::string& error);

    const std::vector<PackageLayout>& Layouts() const { return m_layouts; }
    bool IsEmpty() const { return m_layouts.empty(); }
    // The text it was parsed from: what a session file keeps of it.
    const std::string& Text() const { return m_text; }
    // The first layout that matches the package (header and kept data), or null.
    const PackageLayout* Match(const unsigned char* pBytes, const PackageSender& sender) const;
    const PackageLayout* Match(const PackageRecord& record) const { return Match(record.pBytes, record.sender); }
    // Whether some layout has a field of this name.
    bool HasField(std::string_view name) const;

private:
    std::vector<PackageLayout> m_layouts;
    std::string m_text;
};

// The layouts in a few lines for the window: one line per layout,
// "type 3, tag "pump": temp i16le at 0, state u8 at 2".
std::string DescribeLayouts(const PackageLayouts& layouts);
