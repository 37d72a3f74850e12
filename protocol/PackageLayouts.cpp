// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/PackageLayouts.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>

#include "protocol/JsonFile.h"
#include "protocol/SmallFile.h"

namespace {

using Json = nlohmann::json;

// One type whose name alone fixes its size and byte order. Text and hex types have no row, since
// their length is part of what the file writes.
struct FixedType {
    std::string_view name;
    FieldKind kind;
    std::size_t nSize;
    bool bBigEndian;
};

// ParseAs looks names up here by exact match. For the one-byte types the byte order flag makes no
// difference, as ReadBits then has a single byte to read.
constexpr FixedType kFixedTypes[] = {
    {"u8", FieldKind::Unsigned, 1, false},     {"i8", FieldKind::Signed, 1, false},
    {"u16le", FieldKind::Unsigned, 2, false},  {"u16be", FieldKind::Unsigned, 2, true},
    {"i16le", FieldKind::Signed, 2, false},    {"i16be", FieldKind::Signed, 2, true},
    {"u32le", FieldKind::Unsigned, 4, false},  {"u32be", FieldKind::Unsigned, 4, true},
    {"i32le", FieldKind::Signed, 4, false},    {"i32be", FieldKind::Signed, 4, true},
    {"u64le", FieldKind::Unsigned, 8, false},  {"u64be", FieldKind::Unsigned, 8, true},
    {"i64le", FieldKind::Signed, 8, false},    {"i64be", FieldKind::Signed, 8, true},
    {"f32le", FieldKind::Float, 4, false},     {"f32be", FieldKind::Float, 4, true},
    {"f64le", FieldKind::Float, 8, false},     {"f64be", FieldKind::Float, 8, true},
};

// The History filter's own words cannot name a field.
constexpr std::array<std::string_view, 12> kFilterWords = {
    "seq", "connection", "sender", "index", "type", "tag", "total", "current", "length", "data", "text", "not"};

// Accepts "temp_2" but not "2nd", "Temp" or an empty name. The ranges are compared directly, so
// the locale has no influence.
bool IsIdentifier(std::string_view name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The whole text must be one decimal integer: "-1" passes, while "12x" stops before the end, "+5"
// is not accepted by from_chars, and a number too large for 64 bits sets an error code.
bool ParseInteger(std::string_view text, std::int64_t& nValue)
{
    const auto result = std::from_chars(text.data(), text.data() + text.size(), nValue);
    return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size();
}

void ParseName(const Json& value, const std::string& where, const PackageLayout& layout, LayoutField& field)
{
    if (!value.is_string() || !IsIdentifier(value.get_ref<const std::string&>()))
        FailAt(where, "name must be a word of a to z, 0 to 9 and _ that does not start with a digit");
    field.name = value.get<std::string>();
    if (std::find(kFilterWords.begin(), kFilterWords.end(), field.name) != kFilterWords.end())
        FailAt(where, "\"" + field.name + "\" is a word of the History filter; choose another name");
    // `layout` holds the fields parsed before this one, so the fault is reported at the second use
    // of a name. Different layouts may use the same name.
    for (const LayoutField& other : layout.fields) {
        if (other.name == field.name)
            FailAt(where, "\"" + field.name + "\" names another field of this layout already");
    }
}

// "u8" ... "f64be", "text:N" or "hex:N".
void ParseAs(const Json& value, const std::string& where, LayoutField& field)
{
    if (!value.is_string())
        FailAt(where, "as must be a text such as \"u8\", \"i16le\", \"text:8\" or \"hex:4\"");
    const std::string& as = value.get_ref<const std::string&>();
    field.as = as;
    for (const FixedType& type : kFixedTypes) {
        if (type.name == as) {
            field.kind = type.kind;
            field.nSize = type.nSize;
            field.bBigEndian = type.bBigEndian;
            return;
        }
    }
    const bool bText = as.starts_with("text:");
    if (bText || as.starts_with("hex:")) {
        std::int64_t nSize = 0;
        // Skips the 5 characters of "text:" or the 4 of "hex:" and reads the rest as the size.
        if (!ParseInteger(std::string_view(as).substr(bText ? 5 : 4), nSize) || nSize < 0)
            FailAt(where, "\"" + as + "\" needs a number of bytes, as in \"" + (bText ? "text" : "hex") + ":8\"");
        if (nSize == 0)
            FailAt(where, "\"" + as + "\": a field of 0 bytes holds nothing");
        field.kind = bText ? FieldKind::Text : FieldKind::Hex;
        // The cap keeps the later sum of position and size small. It is still far above the 1000
        // bytes a package keeps, so CheckFits refuses a capped field.
        field.nSize = static_cast<std::size_t>(std::min<std::int64_t>(nSize, 1 << 20));
        return;
    }
    FailAt(where, "unknown type \"" + as + "\"; types are u8, i8, u16le ... i64be, f32le ... f64be, "
                  "text:N and hex:N");
}

// The limit comes from field.nSize, so ParseAs must have run on the field before this.
void ParseBits(const Json& value, const std::string& where, LayoutField& field)
{
    // is_number_unsigned turns away negative numbers, fractions and texts, so both get calls below
    // receive a whole number.
    if (!value.is_array() || value.size() != 2 || !value[0].is_number_unsigned() || !value[1].is_number_unsigned())
        FailAt(where, "bits must be [first bit, number of bits], as in [4, 2]");
    const std::uint64_t nFrom = value[0].get<std::uint64_t>();
    const std::uint64_t nWidth = value[1].get<std::uint64_t>();
    if (nWidth == 0 || nFrom + nWidth > field.nSize * 8)
        FailAt(where, "bits [" + std::to_string(nFrom) + ", " + std::to_string(nWidth) + "] do not fit in " +
                          std::to_string(field.nSize * 8) + " bits");
    field.nBitFrom = static_cast<int>(nFrom);
    field.nBitWidth = static_cast<int>(nWidth);
}

void ParseNames(const Json& value, const std::string& where, LayoutField& field)
{
    if (!value.is_object())
        FailAt(where, "names must be an object such as {\"0\": \"off\", \"1\": \"on\"}");
    for (const auto& [key, word] : value.items()) {
        std::int64_t nValue = 0;
        if (!ParseInteger(key, nValue))
            FailAt(where + "/" + key, "a key of names must be an integer, not \"" + key + "\"");
        if (!word.is_string())
            FailAt(where + "/" + key, "a name must be a text");
        field.names.emplace_back(nValue, word.get<std::string>());
    }
    // NameOf searches by halving and needs this order. Sorting also puts equal values side by side
    // for the search for twins: the keys "1" and "01" are different in JSON but both mean 1, and
    // are refused.
    std::sort(field.names.begin(), field.names.end());
    const auto twin = std::adjacent_find(field.names.begin(), field.names.end(),
                                         [](const auto& a, const auto& b) { return a.first == b.first; });
    if (twin != field.names.end())
        FailAt(where, "two names for " + std::to_string(twin->first));
}

double ParseReal(const Json& value, const std::string& where, const char* pszWhat)
{
    if (!value.is_number())
        FailAt(where, std::string(pszWhat) + " must be a number");
    return value.get<double>();
}

// What only some kinds of field can have.
void CheckFits(const Json& item, const std::string& where, const LayoutField& field)
{
    // Bits are limited to unsigned fields because DecodeNumber extends the sign from the top bit
    // of the whole field, not from that of a bit range.
    const bool bInteger = field.kind == FieldKind::Unsigned || field.kind == FieldKind::Signed;
    if (item.contains("bits") && field.kind != FieldKind::Unsigned)
        FailAt(where + "/bits", "bits are for u8, u16, u32 and u64 fields");
    if (item.contains("names") && !bInteger)
        FailAt(where + "/names", "names are for integer fields");
    for (const char* pszKey : {"scale", "offset", "unit"}) {
        if (item.contains(pszKey) && !field.IsNumber())
            FailAt(where + "/" + pszKey, std::string(pszKey) + " is for number fields");
    }
    // A u64le at 992 ends at exactly 1000 and fits; at 996 it would end at 1004 and could never be
    // decoded whole. The position is below 1000 and the size is capped by now, so the sum cannot
    // overflow.
    if (field.nAt + field.nSize > kMaxDataInBuf)
        FailAt(where + "/at", "the field ends after byte " + std::to_string(field.nAt + field.nSize) +
                                  ", past the 1000 data bytes a package keeps");
}

// Name, type and position are read before the loop over the other keys, whatever order the object
// gives them in. ParseBits depends on that, because it needs the size set by ParseAs, and
// CheckFits needs both kind and position.
LayoutField ParseField(const Json& item, const std::string& where, const PackageLayout& layout)
{
    if (!item.is_object())
        FailAt(where, "a field must be an object");
    for (const char* pszKey : {"name", "at", "as"}) {
        if (!item.contains(pszKey))
            FailAt(where, std::string("a field needs ") + pszKey);
    }
    LayoutField field;
    ParseName(item["name"], where + "/name", layout, field);
    ParseAs(item["as"], where + "/as", field);
    const Json& at = item["at"];
    // The type is tested before the value is read, so a text or a negative number ends in this
    // message instead of a conversion error.
    if (!at.is_number_unsigned() || at.get<std::uint64_t>() >= kMaxDataInBuf)
        FailAt(where + "/at", "at must be a number from 0 to 999");
    field.nAt = at.get<std::size_t>();
    CheckFits(item, where, field);
    for (const auto& [key, value] : item.items()) {
        const std::string at = where + "/" + key;
        if (key == "bits") {
            ParseBits(value, at, field);
        } else if (key == "names") {
            ParseNames(value, at, field);
        } else if (key == "scale" || key == "offset") {
            (key == "scale" ? field.dScale : field.dOffset) = ParseReal(value, at, key.c_str());
            // Either key alone turns scaling on; the other factor then keeps the value the field
            // was created with.
            field.bScaled = true;
        } else if (key == "unit") {
            if (!value.is_string())
                FailAt(at, "unit must be a text");
            field.unit = value.get<std::string>();
        } else if (key != "name" && key != "at" && key != "as") {
            // The three required keys were handled above, so whatever remains is unknown and is
            // refused rather than skipped.
            FailAt(at, "unknown field key \"" + key + "\"");
        }
    }
    return field;
}

// "when" may be left out, and the layout then applies to every package. "fields" is required but
// may be an empty array.
PackageLayout ParseLayout(const Json& item, const std::string& where)
{
    if (!item.is_object())
        FailAt(where, "a layout must be an object");
    if (!item.contains("fields") || !item["fields"].is_array())
        FailAt(where, "a layout needs \"fields\": [...]");
    PackageLayout layout;
    for (const auto& [key, value] : item.items()) {
        if (key == "when")
            layout.when.Parse(value, where + "/when");
        else if (key != "fields")
            FailAt(where + "/" + key, "unknown key \"" + key + "\"");
    }
    const Json& fields = item["fields"];
    // Fields are added one at a time, in file order, so that ParseField can compare each new name
    // with those already in the layout. The index goes into the JSON pointer, as in
    // /layouts/0/fields/2.
    for (std::size_t i = 0; i < fields.size(); ++i)
        layout.fields.push_back(ParseField(fields[i], where + "/fields/" + std::to_string(i), layout));
    return layout;
}

}  // namespace

// Finds the first entry not below nValue by binary search, which relies on the sorting in
// ParseNames. Returns null when the value has no name; otherwise the pointer goes into `names` and
// holds only while that list is unchanged.
const std::string* LayoutField::NameOf(std::int64_t nValue) const
{
    const auto it = std::lower_bound(names.begin(), names.end(), nValue,
                                     [](const auto& entry, std::int64_t n) { return entry.first < n; });
    return it != names.end() && it->first == nValue ? &it->second : nullptr;
}

bool PackageLayouts::Parse(const std::string& text, const std::string& name, std::string& error)
{
    return ReadJsonText(text, name, [&](const Json& root) {
        if (!root.is_object() || !root.contains("layouts") || !root["layouts"].is_array())
            FailAt("/layouts", "the file must hold {\"layouts\": [...]}");
        // Everything is built in a local list and moved into place only after the last layout was
        // accepted. FailAt does not return, so a refused file leaves the earlier layouts and their
        // text as they were.
        std::vector<PackageLayout> layouts;
        const Json& items = root["layouts"];
        for (std::size_t i = 0; i < items.size(); ++i)
            layouts.push_back(ParseLayout(items[i], "/layouts/" + std::to_string(i)));
        m_layouts = std::move(layouts);
        m_text = text;
    }, error);
}

bool PackageLayouts::Load(const std::string& path, std::string& error)
{
    std::string text;
    if (!ReadSmallFile(path, text, error)) {
        // The reason from ReadSmallFile is wrapped into one line with the path. When reading
        // succeeds, the path serves as the file's name in the messages of Parse.
        error = path + ": cannot be read: " + error;
        return false;
    }
    return Parse(text, path, error);
}

// The first layout that matches wins, so their order in the file matters: one without "when" hides
// all that follow it. The pointer goes into m_layouts and must not be used after a later Parse or
// Load that succeeds.
const PackageLayout* PackageLayouts::Match(const unsigned char* pBytes, const PackageSender& sender) const
{
    for (const PackageLayout& layout : m_layouts) {
        if (layout.when.Matches(pBytes, sender))
            return &layout;
    }
    return nullptr;
}

// It is enough that one layout has the field, so a true result does not mean that a given package
// has a value for it.
bool PackageLayouts::HasField(std::string_view name) const
{
    for (const PackageLayout& layout : m_layouts) {
        for (const LayoutField& field : layout.fields) {
            if (field.name == name)
                return true;
        }
    }
    return false;
}

// Writes one line for each layout, such as "type 3: temp i16le at 0, state u8 at 2".
std::string DescribeLayouts(const PackageLayouts& layouts)
{
    std::string text;
    for (const PackageLayout& layout : layouts.Layouts()) {
        text += layout.when.Describe() + ":";
        // Comparing addresses tells the first field, which follows the colon after a space, from
        // the later ones, which follow a comma.
        for (const LayoutField& field : layout.fields)
            text += (&field == &layout.fields.front() ? " " : ", ") + field.name + " " + field.as +
                    " at " + std::to_string(field.nAt);
        text += '\n';
    }
    return text.empty() ? "no layout: the data is shown in hex only\n" : text;
}
