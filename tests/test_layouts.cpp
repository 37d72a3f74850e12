// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/LayoutValues.h"
#include "protocol/SmallFile.h"
#include "protocol/PackageLayouts.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPackages.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Feeds JSON layout descriptions to the PackageLayouts parser and checks the values that its
// layouts then read out of package bytes. Good documents go through Parsed, and the fields they
// yield are decoded from the shared bytes in kData, either one at a time or as the whole text for
// a matched package. Bad documents must fail with one exact error line and leave the layouts
// loaded before them in place. The last test goes through Load instead, to check which paths are
// refused before any JSON is looked at.
PackageLayouts Parsed(const std::string& text)
{
    PackageLayouts layouts;
    std::string error;
    EXPECT_TRUE(layouts.Parse(text, "layouts.json", error)) << error;
    return layouts;
}

// The bytes every decode case reads from.
const Bytes kData = {0xD7, 0x00, 0x02, 0x41, 0x42, 0x31, 0x32, 0x00, 0x5A, 0x5A, 0x5A,
                     0xFF, 0xFE, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x3F,
                     0xC0, 0x00, 0x00, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18,
                     0x09, 0x5C, 0x7F, 0xE9, 0x00};

// One field and the text it must show. The field is given as a JSON fragment, so each case also
// goes through the parser. Offsets in the fragments count from 0 into kData, which has 38 bytes; a
// case with nKept 38 therefore sees all of them, and a smaller nKept imitates a package that was
// cut short.
struct DecodeCase {
    const char* pszName;
    const char* pszField;  // the field's JSON, without its name
    std::size_t nKept;     // how many of kData the package kept
    const char* pszShown;
};

class LayoutDecode : public ::testing::TestWithParam<DecodeCase> {};

// Covers parse, decode and text in one go: the expected string is right only if the byte order,
// the sign, the scaling and the number format all are.
TEST_P(LayoutDecode, ShowsTheValueTheBytesHold)
{
    // The fragment is spliced in after the name, so it must not close its own brace; the tail
    // closes the field, the fields array, the layout, the layouts array and the document, in that
    // order. There is no "when", so the layout has no condition.
    const PackageLayouts layouts =
        Parsed(std::string(R"({"layouts": [{"fields": [{"name": "v", )") + GetParam().pszField + "}]}]}");
    const LayoutField& field = layouts.Layouts().at(0).fields.at(0);
    // DecodeField gets the kept length and not the size of kData, so the cut cases have real bytes
    // beyond the limit that must not show up in the result.
    const FieldValue value = DecodeField(field, kData.data(), GetParam().nKept);
    EXPECT_EQ(FieldValueText(field, value), GetParam().pszShown);
}

// Byte order: bytes 11 and 12 are FF FE, so u16le is 0xFEFF = 65279 and u16be 0xFFFE = 65534.
// Scale comes before offset: 215 * 0.5 - 40 = 67.5. Bits are [lowest bit, count]: 0x5A >> 3 is 11,
// and its low 2 bits give 3. A field must lie wholly inside the kept bytes: u16le at 11 needs 13,
// so 12 kept bytes show nothing, while hex:2 at 10 ends exactly at 12 and shows. CutText is empty
// although its zero at byte 7 was kept. Case names become test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutDecode,
    ::testing::Values(
        DecodeCase{"U8", R"("at": 2, "as": "u8")", 38, "2"},
        DecodeCase{"I8Negative", R"("at": 11, "as": "i8")", 38, "-1"},
        DecodeCase{"U16LittleEndian", R"("at": 11, "as": "u16le")", 38, "65279"},
        DecodeCase{"U16BigEndian", R"("at": 11, "as": "u16be")", 38, "65534"},
        DecodeCase{"I16LittleEndian", R"("at": 11, "as": "i16le")", 38, "-257"},
        DecodeCase{"I16BigEndian", R"("at": 11, "as": "i16be")", 38, "-2"},
        DecodeCase{"U32LittleEndian", R"("at": 3, "as": "u32le")", 38, "842089025"},
        DecodeCase{"U32BigEndian", R"("at": 3, "as": "u32be")", 38, "1094857010"},
        DecodeCase{"I32LittleEndian", R"("at": 11, "as": "i32le")", 38, "8453887"},
        DecodeCase{"I32BigEndian", R"("at": 11, "as": "i32be")", 38, "-98304"},
        DecodeCase{"U64LittleEndian", R"("at": 13, "as": "u64le")", 38, "72057594037928064"},
        DecodeCase{"U64BigEndian", R"("at": 12, "as": "u64be")", 38, "18338657682652659712"},
        DecodeCase{"I64LittleEndian", R"("at": 13, "as": "i64le")", 38, "72057594037928064"},
        DecodeCase{"I64BigEndian", R"("at": 12, "as": "i64be")", 38, "-108086391056891904"},
        DecodeCase{"F32BigEndian", R"("at": 21, "as": "f32be")", 38, "1.5"},
        DecodeCase{"F32LittleEndian", R"("at": 19, "as": "f32le", "unit": "V")", 38, "-2.984436 V"},
        DecodeCase{"F64BigEndian", R"("at": 25, "as": "f64be")", 38, "3.14159265358979"},
        DecodeCase{"ScaleAndUnit", R"("at": 0, "as": "i16le", "scale": 0.1, "unit": "C")", 38, "21.5 C"},
        DecodeCase{"ScaleAndOffset", R"("at": 0, "as": "u8", "scale": 0.5, "offset": -40)", 38, "67.5"},
        DecodeCase{"OffsetAlone", R"("at": 2, "as": "u8", "offset": 10)", 38, "12"},
        DecodeCase{"Named", R"("at": 2, "as": "u8", "names": {"0": "off", "1": "on", "2": "fault"})", 38, "fault"},
        DecodeCase{"NegativeName", R"("at": 11, "as": "i8", "names": {"-1": "none"})", 38, "none"},
        DecodeCase{"UnnamedValueIsItsNumber", R"("at": 2, "as": "u8", "names": {"0": "off"}, "unit": "x")", 38, "2 x"},
        DecodeCase{"Bits", R"("at": 8, "as": "u8", "bits": [3, 2])", 38, "3"},
        DecodeCase{"BitsOfABigEndianWord", R"("at": 11, "as": "u16be", "bits": [8, 8])", 38, "255"},
        DecodeCase{"TextUpToTheZero", R"("at": 3, "as": "text:8")", 38, "AB12"},
        DecodeCase{"TextWithoutAZero", R"("at": 8, "as": "text:3")", 38, "ZZZ"},
        DecodeCase{"TextEscapedAsTags", R"("at": 33, "as": "text:5")", 38, "\\t\\\\\\x7F\xC3\xA9"},
        DecodeCase{"Hex", R"("at": 11, "as": "hex:4")", 38, "FFFE8000"},
        DecodeCase{"CutField", R"("at": 11, "as": "u16le")", 12, ""},
        DecodeCase{"CutText", R"("at": 3, "as": "text:8")", 10, ""},
        DecodeCase{"FieldEndingAtTheKeptEnd", R"("at": 10, "as": "hex:2")", 12, "5AFF"},
        DecodeCase{"NothingKept", R"("at": 0, "as": "u8")", 0, ""}),
    [](const auto& info) { return std::string(info.param.pszName); });

// Order in the file decides: a "pump" package of type 3 fits both layouts and must get the first,
// so the general layout has to stand after the special one.
TEST(Layouts, FirstMatchingLayoutGivesTheValuesText)
{
    const PackageLayouts layouts = Parsed(R"({"layouts": [
        {"when": {"type": 3, "tag": "pump"}, "fields": [
            {"name": "temp", "at": 0, "as": "i16le", "scale": 0.1, "unit": "C"},
            {"name": "state", "at": 2, "as": "u8", "names": {"0": "off", "1": "on", "2": "fault"}},
            {"name": "serial", "at": 3, "as": "text:8"},
            {"name": "raw", "at": 11, "as": "hex:4"}]},
        {"when": {"type": 3}, "fields": [{"name": "first", "at": 0, "as": "u8"}]}]})");
    // Only 12 data bytes go in. "serial" ends at byte 11 and is whole, but "raw" would need bytes
    // 11 to 14, so its name is printed with nothing after the equals sign.
    const Bytes pump = MakePackage(3, "pump", 1, 1, Bytes(kData.begin(), kData.begin() + 12));
    const Bytes other = MakePackage(3, "valve", 1, 1, kData);
    PackageRecord record;
    // The record only points at the package, so each vector must outlive the checks made through
    // it; the same record is then pointed at the next package.
    record.pBytes = pump.data();
    EXPECT_EQ(ValuesText(layouts.Match(record), record), "temp=21.5 C state=fault serial=AB12 raw=");
    record.pBytes = other.data();
    // The tag "valve" fails the first layout's condition and type 3 alone meets the second, which
    // reads byte 0, 0xD7 = 215.
    EXPECT_EQ(ValuesText(layouts.Match(record), record), "first=215");
    const Bytes none = MakePackage(4, "pump", 1, 1, kData);
    record.pBytes = none.data();
    // Type 4 meets neither condition, and that is told by a null pointer, not by an empty layout.
    EXPECT_EQ(layouts.Match(record), nullptr);
    EXPECT_TRUE(layouts.HasField("serial"));
    // "tag" occurs in the document only as a condition under "when", which does not make it a
    // field name.
    EXPECT_FALSE(layouts.HasField("tag"));
}

// Guards against a number that differs from its own text, which would make a comparison with the
// displayed value fail. Hence exact equality here and no tolerance.
TEST(Layouts, ScaledAndFloatValuesAreTheNumbersTheyShow)
{
    const PackageLayouts layouts = Parsed(R"({"layouts": [{"fields": [
        {"name": "t", "at": 0, "as": "i16le", "scale": 0.1}, {"name": "f", "at": 19, "as": "f32le"}]}]})");
    const auto& fields = layouts.Layouts()[0].fields;
    EXPECT_EQ(DecodeField(fields[0], kData.data(), kData.size()).dReal, 21.5);
    // The float at byte 19 is 0xC03F0100, which widened to double is -2.98443603515625. The
    // decoded value must be the double nearest to the shown -2.984436 instead.
    EXPECT_EQ(DecodeField(fields[1], kData.data(), kData.size()).dReal, -2.984436);
}

// One faulty document and its exact message. Faults in the JSON syntax are placed by line and
// column, faults in the content by a path such as /layouts/0/fields/0/as, where the numbers are
// indexes from 0.
struct BadLayouts {
    const char* pszName;
    const char* pszText;
    const char* pszError;  // the whole line, after "layouts.json: "
};

class BadLayoutsFile : public ::testing::TestWithParam<BadLayouts> {};

// Each case parses into an object that already holds a good layout, so both the message and the
// survival of the old content are checked.
TEST_P(BadLayoutsFile, IsOneLineNamingTheFaultAndWhere)
{
    // The name "kept" occurs in none of the bad documents, so finding it after the failure proves
    // that the earlier layouts are still there.
    PackageLayouts layouts = Parsed(R"({"layouts": [{"fields": [{"name": "kept", "at": 0, "as": "u8"}]}]})");
    std::string error;
    EXPECT_FALSE(layouts.Parse(GetParam().pszText, "layouts.json", error));
    EXPECT_EQ(error, std::string("layouts.json: ") + GetParam().pszError);
    // Checked apart from the text because the input itself may span lines, as in NotJson; the
    // message must not carry a line break over.
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_TRUE(layouts.HasField("kept")) << "nothing half-loaded";
}

// Wraps field objects in a one-layout document by joining adjacent string literals, so the
// argument must be a literal and not a variable. One literal may hold several objects separated by
// commas, as SameNameTwice does.
#define FIELD(json) "{\"layouts\": [{\"fields\": [" json "]}]}"

// Limits worked out: a u32le at 998 ends after byte 998 + 4 = 1002, past 1000, although 998 alone
// is a valid start; bits [6, 3] would reach 6 + 3 = 9 of 8 bits. NotUtf8 is an ordinary literal
// because a raw one would keep \xE9 as four characters. Its column 75 is the quote after that
// byte, where the UTF-8 sequence breaks off.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadLayoutsFile,
    ::testing::Values(
        BadLayouts{"NotJson", "{\"layouts\": [\n {\"fields\" []}]}",
                   "line 2, column 12: not valid JSON: syntax error while parsing object separator - "
                   "unexpected '['; expected ':'"},
        BadLayouts{"NotUtf8", "{\"layouts\": [{\"fields\": [{\"name\": \"a\", \"at\": 0, \"as\": \"text:2\", \"unit\": \"\xE9\"}]}]}",
                   "line 1, column 75: not valid JSON: syntax error while parsing value - invalid string: "
                   "ill-formed UTF-8 byte; last read: '\"\\xE9\"'"},
        BadLayouts{"NoLayouts", R"({"rules": []})", "/layouts: the file must hold {\"layouts\": [...]}"},
        BadLayouts{"UnknownAs", FIELD(R"({"name": "a", "at": 0, "as": "u24le"})"),
                   "/layouts/0/fields/0/as: unknown type \"u24le\"; types are u8, i8, u16le ... i64be, "
                   "f32le ... f64be, text:N and hex:N"},
        BadLayouts{"AtPast1000", FIELD(R"({"name": "a", "at": 1001, "as": "u8"})"),
                   "/layouts/0/fields/0/at: at must be a number from 0 to 999"},
        BadLayouts{"EndPast1000", FIELD(R"({"name": "a", "at": 998, "as": "u32le"})"),
                   "/layouts/0/fields/0/at: the field ends after byte 1002, past the 1000 data bytes a "
                   "package keeps"},
        BadLayouts{"SameNameTwice", FIELD(R"({"name": "a", "at": 0, "as": "u8"}, {"name": "a", "at": 1, "as": "u8"})"),
                   "/layouts/0/fields/1/name: \"a\" names another field of this layout already"},
        BadLayouts{"FilterWord", FIELD(R"({"name": "type", "at": 0, "as": "u8"})"),
                   "/layouts/0/fields/0/name: \"type\" is a word of the History filter; choose another name"},
        BadLayouts{"NotAnIdentifier", FIELD(R"({"name": "Temp", "at": 0, "as": "u8"})"),
                   "/layouts/0/fields/0/name: name must be a word of a to z, 0 to 9 and _ that does not "
                   "start with a digit"},
        BadLayouts{"NameKeyNotInteger", FIELD(R"({"name": "a", "at": 0, "as": "u8", "names": {"one": "on"}})"),
                   "/layouts/0/fields/0/names/one: a key of names must be an integer, not \"one\""},
        BadLayouts{"TextOfNoBytes", FIELD(R"({"name": "a", "at": 0, "as": "text:0"})"),
                   "/layouts/0/fields/0/as: \"text:0\": a field of 0 bytes holds nothing"},
        BadLayouts{"ScaleOnText", FIELD(R"({"name": "a", "at": 0, "as": "text:4", "scale": 2})"),
                   "/layouts/0/fields/0/scale: scale is for number fields"},
        BadLayouts{"BitsOnSigned", FIELD(R"({"name": "a", "at": 0, "as": "i8", "bits": [0, 1]})"),
                   "/layouts/0/fields/0/bits: bits are for u8, u16, u32 and u64 fields"},
        BadLayouts{"BitsTooWide", FIELD(R"({"name": "a", "at": 0, "as": "u8", "bits": [6, 3]})"),
                   "/layouts/0/fields/0/bits: bits [6, 3] do not fit in 8 bits"},
        BadLayouts{"MissingAs", FIELD(R"({"name": "a", "at": 0})"), "/layouts/0/fields/0: a field needs as"},
        BadLayouts{"UnknownKey", FIELD(R"({"name": "a", "at": 0, "as": "u8", "unti": "C"})"),
                   "/layouts/0/fields/0/unti: unknown field key \"unti\""},
        BadLayouts{"BadWhen", R"({"layouts": [{"when": {"kind": 3}, "fields": []}]})",
                   "/layouts/0/when/kind: unknown condition \"kind\""}),
    [](const auto& info) { return std::string(info.param.pszName); });

// Each path must be refused with a message that starts with the path itself and gives the reason.
TEST(Layouts, RefusesWhatIsNoSmallRegularFile)
{
    const TempDir temp("tolvane-layouts");
    const std::filesystem::path& dir = temp.Path();
    const std::string fifo = (dir / "fifo").string();
    // Opening a fifo for reading normally blocks until a writer comes, and none ever does here, so
    // a Load that simply opened the path would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = (dir / "large.json").string();
    // One byte over the limit is the smallest size that must fail. The stream is a temporary, so
    // it is flushed and closed at the end of this statement, before Load looks at the file.
    std::ofstream(large) << std::string(kSmallFileMaxBytes + 1, ' ');
    const struct {
        std::string path;
        std::string error;
    } cases[] = {{fifo, fifo + ": cannot be read: not a regular file"},
                 {dir.string(), dir.string() + ": cannot be read: not a regular file"},
                 {large, large + ": cannot be read: larger than 4 MiB"},
                 {"/no/such/layouts.json", "/no/such/layouts.json: cannot be read: No such file or directory"}};
    for (const auto& c : cases) {
        PackageLayouts layouts;
        std::string error;
        EXPECT_FALSE(layouts.Load(c.path, error));
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
