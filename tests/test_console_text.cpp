// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "console/ConsoleRows.h"
#include "protocol/ConsoleText.h"
#include "protocol/PackageLayouts.h"
#include "protocol/PackageRecord.h"
#include "server/PortNumber.h"
#include "tests/support/TestPackages.h"

// Checks the text that leaves the program on a console line, and the port text that comes in.
// ConsoleText and AppendConsoleText take wide text, AppendConsoleLatin1 takes bytes, and
// CConsoleRows builds whole lines for a record. After tables of fixed cases, the tests use one
// routine as the yardstick for another, so a change to the escaping has to be made in each route
// alike. The last test hands parsed layouts to the row writer and looks at where the decoded
// values appear in each output format.
TEST(ConsoleText, EscapesWhatWouldBreakALineAndEncodesTheRestAsUtf8)
{
    struct Case {
        const char* pszName;
        std::wstring text;
        std::string expected;
    };
    // The list of characters builds the C0 case because a plain literal would end at its leading
    // null. The literal before "end" is split because a hex escape takes in as many hex digits as
    // follow, and e is one. A lone surrogate and a value above 0x10FFFF each come out as EF BF BD,
    // the UTF-8 form of U+FFFD.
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
        {"ASCII runs between escapes and letters",
         L"Pump\\1\tcaf\xE9 long plain run of text\x01" L"end",
         "Pump\\\\1\\tcaf\xC3\xA9 long plain run of text\\x01end"},
        {"escape first and last", L"\\middle\n", "\\\\middle\\n"},
        {"no Unicode character", std::wstring{static_cast<wchar_t>(0xD800),
                                              static_cast<wchar_t>(0x110000)},
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(ConsoleText(c.text), c.expected);
    }
}

TEST(ConsoleText, AppendsAfterWhatTheLineHolds)
{
    // The tab already in the line is a column separator and must stay a single byte; only the
    // appended tab turns into a backslash and a t.
    std::string line = "1\t";
    AppendConsoleText(line, L"a\tb");
    AppendConsoleText(line, L"");
    AppendConsoleText(line, L"\xE9");
    EXPECT_EQ(line, "1\ta\\tb\xC3\xA9");
}

// The console reads its narrow argument as the window reads its wide field.
TEST(PortNumber, NarrowAndWideTextReadAlike)
{
    struct Case {
        const char* pszText;
        int nExpected;
    };
    // Blanks around the number are skipped; a plus sign, a stray character, no digits or a value
    // outside int gives 0. 2147483647 is still read, 2147483648 is not, and 65536 comes back
    // whole. The lowest int is written as a subtraction because 2147483648 does not fit an int
    // before the minus applies.
    const Case cases[] = {
        {"502", 502},       {" \t5020\t ", 5020},  {"-1", -1},
        {"65536", 65536},   {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
        {"2147483648", 0},  {"99999999999999", 0}, {"", 0},
        {"-", 0},           {"12a", 0},            {"1 2", 0},
        {"+5", 0},          {"\xB9", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszText);
        const std::string narrow = c.pszText;
        // Each char is converted by value, so where char is signed the byte 0xB9 widens to
        // something other than 0xB9. It is no digit either way.
        const std::wstring wide(narrow.begin(), narrow.end());
        EXPECT_EQ(ReadPortNumber(std::string_view(narrow)), c.nExpected);
        EXPECT_EQ(ReadPortNumber(std::wstring_view(wide)), c.nExpected);
    }
}

// Every byte value, as 8-bit text and as the wide text of the same characters.
TEST(ConsoleText, Latin1BytesPrintAsTheirWideCharacters)
{
    std::string bytes;
    std::wstring wide;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int c = 1; c < 256; ++c) {
        bytes += static_cast<char>(c);
        wide += static_cast<wchar_t>(c);
    }
    std::string out = "x";
    AppendConsoleLatin1(out, bytes);
    EXPECT_EQ(out, "x" + ConsoleText(wide));
}

// The tab-separated row, written straight as UTF-8, is the cells' texts printed one by one:
// random headers and tags, data up to past the cut.
TEST(ConsoleRows, TsvRowIsTheRenderedCellsJoinedByTabs)
{
    // The fixed seed gives the same rows on each run, so a failing round number can be reproduced.
    std::mt19937 random(1000);
    std::vector<unsigned char> bytes(kHeaderSize + kMaxDataInBuf);
    std::vector<wchar_t> cell(kTextBufSize);
    CConsoleRows rows(ConsoleFormat::Tsv);
    std::string line;
    for (int i = 0; i < 400; ++i) {
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(random());
        // Every third round may declare more data than the kMaxDataInBuf bytes the buffer has room
        // for after the header.
        const unsigned nLength = i % 3 == 0 ? random() % 65536 : random() % (kMaxDataInBuf + 1);
        // Stored low byte first and after the random fill, which would overwrite it: a length of
        // 300 puts 0x2C at offset 22 and 0x01 at 23.
        bytes[22] = static_cast<unsigned char>(nLength);
        bytes[23] = static_cast<unsigned char>(nLength >> 8);
        // Ends the tag early in every fifth round; random bytes alone would put a null among these
        // sixteen in only about one row of sixteen.
        if (i % 5 == 0)
            bytes[2 + random() % 16] = 0;
        PackageRecord record;
        record.nPackageIndex = static_cast<int>(random() % 100000);
        record.pBytes = bytes.data();
        std::string expected;
        for (int nColumn = 0; nColumn < kColumnCount; ++nColumn) {
            if (nColumn > 0)
                expected += '\t';
            // The returned length bounds the view, since the shared buffer may still hold the end
            // of a longer cell.
            const std::size_t nLen = RenderRecordCell(cell.data(), nColumn, record);
            AppendConsoleText(expected, std::wstring_view(cell.data(), nLen));
        }
        // The line still holds the previous row here, so the comparison also shows that RowLine
        // replaces it.
        rows.RowLine(line, record);
        ASSERT_EQ(line, expected) << i;
    }
}

TEST(ConsoleRows, LayoutsAddValuesToCsvAndJsonlButNotToTsv)
{
    auto pLayouts = std::make_shared<PackageLayouts>();
    std::string error;
    ASSERT_TRUE(pLayouts->Parse(R"({"layouts": [{"when": {"tag": "pump"}, "fields": [
        {"name": "temp", "at": 0, "as": "i16le", "scale": 0.1, "unit": "C"},
        {"name": "state", "at": 2, "as": "u8", "names": {"1": "on"}},
        {"name": "serial", "at": 3, "as": "text:3"},
        {"name": "count", "at": 6, "as": "u16be"},
        {"name": "raw", "at": 8, "as": "hex:2"}]}]})", "layouts.json", error)) << error;
    // D7 00 is 215 low byte first, times 0.1 gives 21.5; 01 is named on; 41 E9 2C is the text; 01
    // 02 is 258 high byte first. The raw field starts at offset 8, just past the eight data bytes,
    // so it has no value.
    const std::vector<unsigned char> pump = MakePackage(3, "pump", 1, 1, {0xD7, 0x00, 0x01, 'A', 0xE9, ',', 0x01, 0x02});
    const std::vector<unsigned char> valve = MakePackage(3, "valve", 1, 1, {0xD7});
    PackageRecord record;
    record.pBytes = pump.data();
    std::string line;
    CConsoleRows(ConsoleFormat::Tsv, pLayouts).RowLine(line, record);
    EXPECT_EQ(line, "0\t3\t32\tpump\t1\t1\t8\t<D7><00><01><41><E9><2C><01><02>");
    CConsoleRows csv(ConsoleFormat::Csv, pLayouts);
    ASSERT_TRUE(csv.HeadingLine(line));
    EXPECT_TRUE(line.ends_with(",Sender,Arrival time,Connection,Values,Check,Missing\r")) << line;
    csv.RowLine(line, record);
    // An unchecked record leaves the check's cells empty.
    EXPECT_TRUE(line.ends_with(",0,\"temp=21.5 C state=on serial=A\xC3\xA9, count=258 raw=\",,\r")) << line;
    CConsoleRows jsonl(ConsoleFormat::Jsonl, pLayouts);
    jsonl.RowLine(line, record);
    // Numbers stay unquoted here, and the field without bytes is null where CSV leaves nothing
    // after the equals sign.
    EXPECT_TRUE(line.ends_with("\"values\":{\"temp\":21.5,\"state\":\"on\",\"serial\":\"A\xC3\xA9,\",\"count\":258,\"raw\":null}}"))
        << line;
    // With no matching layout the key is left out altogether, not written as an empty object.
    record.pBytes = valve.data();
    jsonl.RowLine(line, record);
    EXPECT_EQ(line.find("values"), std::string::npos) << "no layout applies";
}
