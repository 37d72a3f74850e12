// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <string_view>

// A text as the console prints it inside one line (the window's tag tooltip too): UTF-8, with a backslash, tab, line feed
// and carriage return written as \\, \t, \n and \r, and every other control character
// (below U+0020, U+007F, U+0080 to U+009F) as \xNN, so one row always stays one line.
// A value that is no Unicode character becomes U+FFFD.
std::string ConsoleText(std::wstring_view text);
// The same text appended to `out`.
void AppendConsoleText(std::string& out, std::wstring_view text);
// The same for 8-bit text, each byte the character of its value (Latin-1).
void AppendConsoleLatin1(std::string& out, std::string_view text);
