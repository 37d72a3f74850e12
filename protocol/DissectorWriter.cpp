// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/DissectorWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "protocol/PackageLayouts.h"

namespace {

// Turns package layouts into Lua source and puts it in place of the empty AddValues function in
// the built-in dissector. CollectFields first settles one ProtoField per name; ValuesCode then
// writes the field table and the list of layouts, whose conditions and readers are small Lua
// functions. The Lua leans on names the surrounding script has to supply, such as proto,
// kHeaderSize, kTagSize and TagText. WriteDissector opens its path only once the text is complete,
// so a conflict between layouts leaves an existing file as it was.
constexpr std::string_view kStub = "local function AddValues(tree, tvb, pinfo, nData)\nend\n";

// A Lua string of any bytes: printable ASCII as it is, the rest as decimal escapes.
std::string LuaString(std::string_view bytes)
{
    std::string text = "\"";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\')
            text += c;
        else
            text += "\\" + std::to_string(b);
    }
    return text + "\"";
}

std::string LuaNumber(double d)
{
    char sz[40];
    // 17 significant digits bring back the same double when Lua reads them: 0.1 goes out as
    // 0.10000000000000001.
    std::snprintf(sz, sizeof sz, "%.17g", d);
    return sz;
}

bool IsInteger(const LayoutField& field)
{
    return field.kind == FieldKind::Unsigned || field.kind == FieldKind::Signed;
}

// Named integers keep their integer type (the names are its value string); a scale makes
// any other number a double.
std::string ProtoFieldOf(const LayoutField& field)
{
    const std::string abbr = LuaString("tolvane.value." + field.name);
    const std::string name = LuaString(field.name);
    if (field.kind == FieldKind::Text)
        return "ProtoField.string(" + abbr + ", " + name + ")";
    if (field.kind == FieldKind::Hex)
        return "ProtoField.bytes(" + abbr + ", " + name + ", base.SPACE)";
    // Names win over a scale: an integer with both stays an integer and its scale is not applied.
    // ReaderOf tests the same thing, and the two must stay in step, or a reader would give a
    // double for an integer field.
    if (!IsInteger(field) || (field.bScaled && field.names.empty()))
        return "ProtoField.double(" + abbr + ", " + name + ")";
    // The size in bytes picks the type: a Signed field of 2 bytes becomes int16, an Unsigned one
    // of 8 bytes uint64.
    std::string type = (field.kind == FieldKind::Signed ? "int" : "uint") + std::to_string(field.nSize * 8);
    std::string text = "ProtoField." + type + "(" + abbr + ", " + name + ", base.DEC";
    if (!field.names.empty()) {
        text += ", {";
        // The comma after the last pair is legal in a Lua table, so no entry needs special
        // treatment.
        for (const auto& [nValue, word] : field.names)
            text += "[" + std::to_string(nValue) + "] = " + LuaString(word) + ", ";
        text += "}";
    }
    return text + ")";
}

// A Lua function of the field's range that gives its value.
std::string ReaderOf(const LayoutField& field)
{
    // Wireshark's range methods read big endian unless their name starts with le_.
    const std::string le = field.bBigEndian ? "" : "le_";
    if (field.kind == FieldKind::Text)
        return "function(r) return TagText(r) end";
    // Without a reader AddValues adds the field from its range alone, and Wireshark takes the
    // bytes themselves as the value.
    if (field.kind == FieldKind::Hex)
        return "nil";
    if (field.kind == FieldKind::Float) {
        const std::string read = "r:" + le + "float()";
        return "function(r) return " + (field.bScaled ? read + " * " + LuaNumber(field.dScale) + " + " + LuaNumber(field.dOffset) : read) + " end";
    }
    // Wireshark gives 8-byte integers as UInt64 or Int64 objects, not plain Lua numbers, so the
    // steps below use their methods instead of arithmetic.
    const bool b64 = field.nSize == 8;
    std::string read = "r:" + le + (field.kind == FieldKind::Signed ? "int" : "uint") + (b64 ? "64()" : "()");
    if (field.nBitWidth > 0) {
        // Both forms shift the wanted bits down and cut off those above. For 64 bits the mask is
        // the largest UInt64 shifted right, so a width of 4 shifts by 60 and leaves 15. Smaller
        // values use plain arithmetic, which needs no bit operators: with nBitFrom 4 and nBitWidth
        // 3, 181 gives floor(181 / 16) = 11, and 11 % 8 = 3.
        read = b64 ? read + ":rshift(" + std::to_string(field.nBitFrom) + "):band(UInt64.max():rshift(" +
                         std::to_string(64 - field.nBitWidth) + "))"
                   : "math.floor(" + read + " / 2^" + std::to_string(field.nBitFrom) + ") % 2^" +
                         std::to_string(field.nBitWidth);
    }
    // A 64-bit value becomes a double before it is scaled, which is exact only up to 2^53.
    if (field.bScaled && field.names.empty())
        read = "(" + read + (b64 ? "):tonumber()" : ")") + " * " + LuaNumber(field.dScale) + " + " + LuaNumber(field.dOffset);
    return "function(r) return " + read + " end";
}

std::string ConditionOf(const PackageCondition& when)
{
    // Starting from "true" lets each part be appended with "and"; a condition with nothing set
    // matches every package.
    std::string text = "true";
    if (when.bType)
        text += " and tvb(0, 2):le_uint() == " + std::to_string(when.nType);
    // RawTag cuts the tag at its first zero byte, so the padding after a shorter tag plays no part
    // in the comparison.
    if (when.bTag)
        text += " and RawTag(tvb) == " + LuaString(when.tag);
    if (when.bSender) {
        text += " and tostring(pinfo.src) == \"" + SenderAddressText(when.sender) + "\"";
        if (when.bPort)
            text += " and pinfo.src_port == " + std::to_string(when.sender.nPort);
    }
    // The length test has to stand before the comparison: Lua's "and" stops there, so no prefix
    // range is taken from a package with fewer data bytes.
    if (!when.dataPrefix.empty())
        text += " and nData >= " + std::to_string(when.dataPrefix.size()) + " and tvb(kHeaderSize, " +
                std::to_string(when.dataPrefix.size()) + "):raw() == " +
                LuaString(std::string_view(reinterpret_cast<const char*>(when.dataPrefix.data()), when.dataPrefix.size()));
    return text;
}

// One ProtoField per name: fields of one name in several layouts must agree on it.
bool CollectFields(const PackageLayouts& layouts, std::map<std::string, std::string>& fields, std::string& error)
{
    for (const PackageLayout& layout : layouts.Layouts()) {
        for (const LayoutField& field : layout.fields) {
            const std::string proto = ProtoFieldOf(field);
            // The whole ProtoField text is compared, so a different integer size or another set of
            // names is a conflict too. Offset, byte order and unit are not part of it and may
            // differ between layouts.
            const auto [it, bNew] = fields.emplace(field.name, proto);
            if (!bNew && it->second != proto) {
                error = "the field \"" + field.name + "\" has two types in the layouts, and a Wireshark "
                        "field has one: give one of them another name";
                return false;
            }
        }
    }
    return true;
}

std::string ValuesCode(const PackageLayouts& layouts, const std::map<std::string, std::string>& fields)
{
    std::string code = "-- The values of the data bytes, by a layouts file; written by tolvane --write-dissector.\n"
                       "local valueFields = {\n";
    for (const auto& [name, proto] : fields)
        code += "    [" + LuaString(name) + "] = " + proto + ",\n";
    code += "}\n-- The setter adds these to the fields the protocol has.\nlocal valueList = {}\n"
            "for _, field in pairs(valueFields) do valueList[#valueList + 1] = field end\n"
            "proto.fields = valueList\n\n"
            "local function RawTag(tvb)\n    local tag = tvb(2, kTagSize):raw()\n"
            "    local nZero = tag:find(\"\\0\", 1, true)\n"
            "    return nZero and tag:sub(1, nZero - 1) or tag\nend\n\n"
            "-- The first layout that matches a package gives its values, as in Tolvane.\nlocal kLayouts = {\n";
    // The order of the layouts carries meaning: AddValues returns after the first one whose
    // condition holds.
    for (const PackageLayout& layout : layouts.Layouts()) {
        code += "    {when = function(tvb, pinfo, nData) return " + ConditionOf(layout.when) + " end,\n     fields = {\n";
        // Each entry refers to its ProtoField by name, so fields that share a name in several
        // layouts share one Wireshark field. The unit gets a leading space because it is appended
        // straight after the displayed value.
        for (const LayoutField& field : layout.fields)
            code += "        {field = valueFields[" + LuaString(field.name) + "], at = " + std::to_string(field.nAt) +
                    ", size = " + std::to_string(field.nSize) + ", read = " + ReaderOf(field) +
                    (field.unit.empty() ? "" : ", unit = " + LuaString(" " + field.unit)) + "},\n";
        code += "     }},\n";
    }
    // This comes after kLayouts because a Lua local is visible only below its declaration. The
    // bound includes a field that ends exactly at the data's end: with nData 10, a 4-byte field at
    // 6 is shown and one at 7 is left out.
    code += "}\n\n"
            "-- A field past the data bytes there (at most the 1000 the server keeps) has no value.\n"
            "local function AddValues(tree, tvb, pinfo, nData)\n"
            "    for _, layout in ipairs(kLayouts) do\n"
            "        if layout.when(tvb, pinfo, nData) then\n"
            "            for _, f in ipairs(layout.fields) do\n"
            "                if f.at + f.size <= nData then\n"
            "                    local range = tvb(kHeaderSize + f.at, f.size)\n"
            "                    local item = f.read and tree:add(f.field, range, f.read(range)) or tree:add(f.field, range)\n"
            "                    if f.unit then\n                        item:append_text(f.unit)\n                    end\n"
            "                end\n            end\n            return\n        end\n    end\nend\n";
    return code;
}

}  // namespace

bool DissectorText(const PackageLayouts& layouts, std::string& text, std::string& error)
{
    std::map<std::string, std::string> fields;
    // Checked before `text` is assigned, so a conflict leaves the caller's string untouched.
    if (!CollectFields(layouts, fields, error))
        return false;
    text = kShippedDissector;
    // The stub is matched byte for byte: a change to its spacing or parameter names in the shipped
    // script must be made in kStub too, or every call ends in the error below.
    const std::size_t nStub = text.find(kStub);
    if (nStub == std::string::npos) {
        error = "the built-in dissector has no place for values";
        return false;
    }
    text.replace(nStub, kStub.size(), ValuesCode(layouts, fields));
    return true;
}

bool WriteDissector(const PackageLayouts& layouts, const std::string& path, std::string& error)
{
    std::string text;
    if (!DissectorText(layouts, text, error))
        return false;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file)
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes what is still buffered, so a full disk may show only here; the stream is
    // therefore tested after it.
    if (file)
        file.close();
    if (!file) {
        error = path + ": cannot be written: " + std::strerror(errno);
        return false;
    }
    return true;
}
