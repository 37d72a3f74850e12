// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/JsonFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

#include "protocol/HexGroups.h"

namespace {

using Json = nlohmann::json;

// "line 3, column 7" of a byte offset, counted from 1.
std::string LineAndColumn(const std::string& text, std::size_t nByte)
{
    // Keeps the iterator arithmetic below inside the text when the offset lies past its end.
    nByte = std::min(nByte, text.size());
    const std::size_t nLine = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(nByte), '\n'));
    const std::size_t nLineStart = text.rfind('\n', nByte == 0 ? 0 : nByte - 1);
    const std::size_t nColumn = nLineStart == std::string::npos || nByte == 0 ? nByte : nByte - nLineStart - 1;
    return "line " + std::to_string(nLine) + ", column " + std::to_string(nColumn + 1);
}

// A message goes to a terminal: a control byte (or, in the parser's quote of what it read,
// any byte that is not ASCII) is written as \xNN.
std::string Escaped(std::string_view text, bool bAsciiOnly)
{
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || (bAsciiOnly && b >= 0x80)) {
            out += "\\x";
            out += kByteGroups[b][1];
            out += kByteGroups[b][2];
        } else {
            out += c;
        }
    }
    return out;
}

// The parser keeps the last of two equal keys; a file with two "rules" would lose rules
// without a word, so any key twice in one object is refused.
Json ParseRefusingDuplicateKeys(const std::string& text)
{
    // One list of keys for each object still open, the innermost last. The same key may therefore
    // appear in an outer and an inner object, but not twice in one.
    std::vector<std::vector<std::string>> keys;
    return Json::parse(text, [&keys](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) {
            keys.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
            keys.pop_back();
        } else if (event == Json::parse_event_t::key && !keys.empty()) {
            const std::string key = parsed.get<std::string>();
            std::vector<std::string>& seen = keys.back();
            if (std::find(seen.begin(), seen.end(), key) != seen.end())
                FailAt("", "duplicate key \"" + key + "\"");
            seen.push_back(key);
        }
        // True keeps the parsed value; false would make the parser discard it.
        return true;
    });
}

}  // namespace

// Does not return, so callers use a value right after its check. ReadJsonText turns the exception
// into its error line, so code that can fail this way belongs inside its `read` callback.
void FailAt(const std::string& where, const std::string& what)
{
    throw JsonFault{where, what};
}

// The whole text is parsed before `read` is called, so a syntax error or duplicate key means it
// never ran. Only parse errors and JsonFault are caught: `read` must check a value's type before
// getting it, or the library's type error passes through to the caller.
bool ReadJsonText(const std::string& text, const std::string& name,
                  const std::function<void(const nlohmann::json&)>& read, std::string& error)
{
    try {
        read(ParseRefusingDuplicateKeys(text));
        return true;
    } catch (const Json::parse_error& e) {
        const std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 5: what; last read: ..."
        const std::size_t nColon = what.find(": ", what.find("parse error"));
        // The parser counts bytes from 1, LineAndColumn from 0: byte 5 of a single line is offset
        // 4 and comes out as column 5.
        error = name + ": " + LineAndColumn(text, e.byte == 0 ? 0 : e.byte - 1) +
                ": not valid JSON: " +
                Escaped(nColon == std::string::npos ? what : what.substr(nColon + 2), true);
    } catch (const JsonFault& e) {
        error = Escaped(name + ": " + (e.where.empty() ? "" : e.where + ": ") + e.what, false);
    }
    return false;
}

std::uint16_t JsonUint16(const nlohmann::json& value, const std::string& where)
{
    // Negative numbers and fractions are not unsigned and fail the first test. The range is tested
    // at 64 bits, before narrowing could turn 65536 into 0.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFFFF)
        FailAt(where, "must be a number from 0 to 65535");
    return value.get<std::uint16_t>();
}

std::vector<unsigned char> JsonHexBytes(const nlohmann::json& value, const std::string& where)
{
    if (!value.is_string())
        FailAt(where, "hex must be a text");
    const std::string& text = value.get_ref<const std::string&>();
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Spaces may stand between pairs but not inside one: "0AFF" and "0A FF" give the same two
        // bytes, while "0 A" fails at character 2. An odd last digit is reported one character
        // past the end.
        if (text[i] == ' ')
            continue;
        const int nHigh = HexDigitValue(text[i]);
        const int nLow = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
        if (nHigh < 0 || nLow < 0)
            FailAt(where, "bad hex text \"" + text + "\" at character " +
                              std::to_string(nHigh < 0 ? i + 1 : i + 2));
        bytes.push_back(static_cast<unsigned char>(nHigh << 4 | nLow));
        // Steps over the low digit; the loop itself steps over the high one.
        ++i;
    }
    return bytes;
}

std::string Latin1FromUtf8(const std::string& text, const std::string& where)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
            // C2 and C3 are the only lead bytes for U+0080 to U+00FF. The lead gives the top two
            // bits and the next byte the lower six: C3 A9 becomes 0xC0 | 0x29 = 0xE9.
            bytes += static_cast<char>(((c & 0x03) << 6) | (text[++i] & 0x3F));
        } else {
            FailAt(where, "a tag holds only characters up to U+00FF");
        }
    }
    return bytes;
}
