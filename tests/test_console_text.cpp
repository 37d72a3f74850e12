#include <gtest/gtest.h>

#include <string>

#include "ConsoleText.h"

TEST(ConsoleText, EscapesWhatWouldBreakALineAndEncodesTheRestAsUtf8)
{
    struct Case {
        const char* pszName;
        std::wstring text;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", L"", ""},
        {"plain ASCII", L"Pump 1 <0A>", "Pump 1 <0A>"},
        {"backslash", L"a\\b", "a\\\\b"},
        {"tab, line feed, carriage return", L"\t\n\r", "\\t\\n\\r"},
        {"other C0 controls", std::wstring{L'\0', L'\x01', L'\x1B', L'\x1F'},
         "\\x00\\x01\\x1B\\x1F"},
        {"space is no control", L" ", " "},
        {"DEL and C1 controls", L"\x7F\x80\x85\x9F", "\\x7F\\x80\\x85\\x9F"},
        {"Latin-1 letters", L"caf\xE9 \xFF", "caf\xC3\xA9 \xC3\xBF"},
        {"no-break space after the C1 range", L"\xA0", "\xC2\xA0"},
        {"three-byte UTF-8", L"\x20AC", "\xE2\x82\xAC"},
        {"four-byte UTF-8", L"\x1F600", "\xF0\x9F\x98\x80"},
        {"no Unicode character", std::wstring{static_cast<wchar_t>(0xD800),
                                              static_cast<wchar_t>(0x110000)},
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(ConsoleText(c.text), c.expected);
    }
}
