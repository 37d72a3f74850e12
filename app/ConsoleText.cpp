/*
 * Turns wide text into UTF-8 that stays on one line and within one cell, by escaping control
 * characters and the backslash. Each wchar_t is taken as a whole code point; surrogate pairs are
 * not joined.
 */
#include "ConsoleText.h"

#include <cstdio>

namespace {

bool IsControl(char32_t c)
{
    // The second range is DEL and the C1 controls.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

void AppendEscape(std::string& out, char32_t c)
{
    switch (c) {
    case U'\\': out += "\\\\"; return;
    case U'\t': out += "\\t"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    default: break;
    }
    // Room for backslash, 'x', two digits and the terminator, enough because control characters
    // end at 0x9F: 0x1B gives \x1B.
    char szHex[5];
    std::snprintf(szHex, sizeof szHex, "\\x%02X", static_cast<unsigned>(c));
    out += szHex;
}

void AppendUtf8(std::string& out, char32_t c)
{
    // These values have no valid UTF-8 form; U+FFFD takes their place.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC, for example, becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string ConsoleText(std::wstring_view text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const auto c = static_cast<char32_t>(wc);
        if (c == U'\\' || IsControl(c))
            AppendEscape(out, c);
        else
            AppendUtf8(out, c);
    }
    return out;
}
