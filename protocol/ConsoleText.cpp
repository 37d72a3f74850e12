// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/ConsoleText.h"

#include <cstdio>

#include "protocol/RowExport.h"

namespace {

bool IsControl(char32_t c)
{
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
    char szHex[5];
    std::snprintf(szHex, sizeof szHex, "\\x%02X", static_cast<unsigned>(c));
    out += szHex;
}

// Printable ASCII other than the backslash goes out as it is.
bool IsPlainAscii(wchar_t wc)
{
    return wc >= 0x20 && wc < 0x7F && wc != L'\\';
}

// Copies the run of plain ASCII at the start of `text` into `out` in place; returns its length.
std::size_t AppendPlainRun(std::string& out, std::wstring_view text)
{
    std::size_t nRun = 0;
    while (nRun < text.size() && IsPlainAscii(text[nRun]))
        ++nRun;
    if (nRun == 0)
        return 0;
    const std::size_t nOld = out.size();
    out.resize(nOld + nRun);
    char* p = out.data() + nOld;
    for (std::size_t i = 0; i < nRun; ++i)
        p[i] = static_cast<char>(text[i]);
    return nRun;
}

// A character that needs more than a copy of itself.
void AppendSpecial(std::string& out, char32_t c)
{
    if (c == U'\\' || IsControl(c))
        AppendEscape(out, c);
    else
        AppendUtf8(out, c);
}

}  // namespace

void AppendConsoleText(std::string& out, std::wstring_view text)
{
    out.reserve(out.size() + text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        i += AppendPlainRun(out, text.substr(i));
        if (i == text.size())
            break;
        AppendSpecial(out, static_cast<char32_t>(text[i++]));
    }
}

void AppendConsoleLatin1(std::string& out, std::string_view text)
{
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsPlainAscii(c))
            out += ch;
        else
            AppendSpecial(out, c);
    }
}

std::string ConsoleText(std::wstring_view text)
{
    std::string out;
    AppendConsoleText(out, text);
    return out;
}
