// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fstream>

#include "protocol/DissectorWriter.h"
#include "protocol/PackageLayouts.h"
#include "tests/ExpectRows.h"
#include "tests/PcapFiles.h"

// The dissector, run by tshark over captures that text2pcap wrote.

namespace {

using namespace pcap_files;

struct DissectCase {
    const char* pszName;
    std::uint16_t port;
    std::vector<std::string> tsharkArgs;
    bool bDissected;
};

std::string FileText(const char* pszPath)
{
    std::ifstream file(pszPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// tshark loads a dissector installed for every user (the package's) before one given with -X
// and refuses that second one: an installed copy of the source's own is used as it is.
bool SourceDissectorInstalled()
{
    return fs::exists(TOLVANE_INSTALLED_DISSECTOR) &&
           FileText(TOLVANE_INSTALLED_DISSECTOR) == FileText(TOLVANE_DISSECTOR);
}

// tshark and the options that load the dissector.
std::vector<std::string> Tshark()
{
    if (SourceDissectorInstalled())
        return {"/usr/bin/tshark"};
    return {"/usr/bin/tshark", "-X", std::string("lua_script:") + TOLVANE_DISSECTOR};
}

std::vector<std::string> DissectedLines(const fs::path& capture, std::vector<std::string> args)
{
    // HOME in the test's folder: a copy of the dissector installed for the user would clash
    // with the one loaded here.
    args.insert(args.begin(), {"-r", capture.string(), "-T", "fields", "-E", "separator=|"});
    const std::vector<std::string> tshark = Tshark();
    args.insert(args.begin(), tshark.begin(), tshark.end());
    args.insert(args.begin(), {"/usr/bin/env", "-u", "XDG_CONFIG_HOME",
                               "HOME=" + capture.parent_path().string()});
    for (const char* pszField :
         {"frame.number", "tolvane.type", "tolvane.tag", "tolvane.tag_bytes", "tolvane.total",
          "tolvane.current", "tolvane.length", "tolvane.data", "_ws.expert.message",
          "_ws.col.Info"})
        args.insert(args.end(), {"-e", pszField});
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(RunCommand(args).strOutput)) {
        if (!line.starts_with("Running as user"))
            lines.push_back(line);
    }
    return lines;
}

// tshark with the dissector over `capture`, its lines without tshark's own notes.
std::vector<std::string> TsharkLines(const fs::path& capture, std::vector<std::string> args,
                                     const std::string& script = TOLVANE_DISSECTOR)
{
    args.insert(args.begin(), {"-r", capture.string()});
    const std::vector<std::string> tshark =
        script == TOLVANE_DISSECTOR ? Tshark()
                                    : std::vector<std::string>{"/usr/bin/tshark", "-X", "lua_script:" + script};
    args.insert(args.begin(), tshark.begin(), tshark.end());
    args.insert(args.begin(), {"/usr/bin/env", "-u", "XDG_CONFIG_HOME",
                               "HOME=" + capture.parent_path().string()});
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(RunCommand(args).strOutput)) {
        if (!line.starts_with("Running as user"))
            lines.push_back(line);
    }
    return lines;
}

// One expected line: the fields of the packages that end in frame `nFrame`, comma-joined.
std::string FieldLine(int nFrame, const std::vector<Package>& packages)
{
    std::string fields[9];
    const auto add = [](std::string& field, const std::string& value) {
        field += (field.empty() ? "" : ",") + value;
    };
    std::string info;
    for (const Package& p : packages) {
        const Bytes bytes = Encode(p);
        add(fields[0], std::to_string(p.type));
        add(fields[1], p.tag);
        add(fields[2], Hex(bytes, 2, 16));
        add(fields[3], std::to_string(p.total));
        add(fields[4], std::to_string(p.current));
        add(fields[5], std::to_string(p.data.size()));
        if (!p.data.empty())
            add(fields[6], Hex(p.data, 0, p.data.size()));
        if (p.data.size() > 1000)
            add(fields[7], "Length of data " + std::to_string(p.data.size()) + " is above 1000");
        info += (info.empty() ? "" : ", ") + p.tag + " " + std::to_string(p.current) + "/" +
                std::to_string(p.total) + " (" + std::to_string(p.data.size()) + " bytes)";
    }
    std::string line = std::to_string(nFrame);
    for (int i = 0; i < 8; ++i)
        line += "|" + fields[i];
    return line + "|" + info;
}

}  // namespace

// The source's dissector can be tested only where no other one is installed for every user.
class Dissector : public testing::Test {
protected:
    void SetUp() override
    {
        if (fs::exists(TOLVANE_INSTALLED_DISSECTOR) && !SourceDissectorInstalled())
            GTEST_SKIP() << "tshark would load the installed " TOLVANE_INSTALLED_DISSECTOR
                            ", which differs from " TOLVANE_DISSECTOR
                            "; remove it (apt remove tolvane) to test this one";
    }
};

TEST_F(Dissector, ShowsEveryPackageOfEverySegment)
{
    SKIP_WITHOUT_TOOLS();
    const DissectCase cases[] = {
        {"the server port", 502, {}, true},
        {"Decode As on another port", 5020, {"-d", "tcp.port==5020,tolvane"}, true},
        {"the port preference", 5020, {"-o", "tolvane.port:5020"}, true},
        {"another port, left alone", 5020, {}, false},
    };
    TempDir dir;
    for (const DissectCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        const fs::path capture =
            WriteCapture(dir, "dissect", MixedSegments(), Ethernet(), 40000, c.port);
        const std::vector<std::string> lines = DissectedLines(capture, c.tsharkArgs);
        ASSERT_EQ(lines.size(), 5u);
        if (!c.bDissected) {
            for (const std::string& line : lines)
                EXPECT_FALSE(Contains(line, "pump")) << line;
            continue;
        }
        // Frames 1 and 4 hold the first parts of packages that end in frames 2 and 5.
        EXPECT_TRUE(lines[0].starts_with("1|||||||||")) << lines[0];
        EXPECT_EQ(lines[1], FieldLine(2, {kPump}));
        EXPECT_EQ(lines[2], FieldLine(3, {kValve, kTank, kGauge}));
        EXPECT_TRUE(lines[3].starts_with("4|||||||||")) << lines[3];
        EXPECT_EQ(lines[4], FieldLine(5, {kBig}));
    }
}

TEST_F(Dissector, ShowsWhatTheServerSendsAsResponses)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    for (const DissectCase& c : {DissectCase{"the server port", 502, {}, true},
                                 DissectCase{"Decode As", 5020, {"-d", "tcp.port==5020,tolvane"},
                                             true}}) {
        SCOPED_TRACE(c.pszName);
        // Responses after the first and the third segment, before the rest of the client's.
        const fs::path towards = WriteCapture(dir, "towards", MixedSegments(), Ethernet(), 40000,
                                              c.port);
        const Bytes response = {'R', 'E', 'S', 'P', 'O', 'N', 'S', 'E', '1', '0'};
        const fs::path back = WriteCapture(dir, "back", {{0.05, response}, {0.25, response}},
                                           Ethernet(), c.port, 40000);
        const fs::path merged = dir / "merged.cap";
        ASSERT_EQ(Merge(merged, {towards, back}).nExitCode, 0);
        std::vector<std::string> args = c.tsharkArgs;
        args.insert(args.end(), {"-e", "tolvane.response.bytes"});
        const std::vector<std::string> lines = DissectedLines(merged, args);
        ASSERT_EQ(lines.size(), 7u);
        // The extra field comes first.
        const auto responseLine = [&response](int nFrame) {
            return Hex(response, 0, 10) + "|" + std::to_string(nFrame) +
                   "|||||||||response (10 bytes)";
        };
        EXPECT_EQ(lines[1], responseLine(2));
        EXPECT_EQ(lines[2], "|" + FieldLine(3, {kPump}));
        EXPECT_EQ(lines[3], "|" + FieldLine(4, {kValve, kTank, kGauge}));
        EXPECT_EQ(lines[4], responseLine(5));
        EXPECT_EQ(lines[6], "|" + FieldLine(7, {kBig}));
        // Responses are a protocol of their own: a filter on packages leaves them out.
        std::vector<std::string> tagArgs = c.tsharkArgs;
        tagArgs.insert(tagArgs.end(), {"-Y", "tolvane", "-T", "fields", "-e", "tolvane.tag"});
        EXPECT_EQ(TsharkLines(merged, tagArgs),
                  (std::vector<std::string>{"pump", "valve,tank,gauge", "bulk"}));
        std::vector<std::string> responseArgs = c.tsharkArgs;
        responseArgs.insert(responseArgs.end(), {"-Y", "tolvane.response", "-T", "fields", "-e",
                                                 "tolvane.response.length"});
        EXPECT_EQ(TsharkLines(merged, responseArgs), (std::vector<std::string>{"10", "10"}));
    }
}

// With TCP reassembly off each segment is dissected alone: a package that runs past its
// segment shows the bytes that are there, with a note that it is cut short, and no Lua error.
TEST_F(Dissector, PackagesCutShortWithoutReassemblyAreShownAndMarked)
{
    SKIP_WITHOUT_TOOLS();
    Bytes lie = Encode(kPump);
    lie[22] = 500 & 0xFF;  // the length of data is little-endian
    lie[23] = 500 >> 8;
    Bytes huge = Encode(kTank);
    Put16(huge, 22, 65535);
    const struct {
        const char* pszName;
        std::vector<Segment> segments;
        std::vector<std::string> expected;  // data or partial bytes | expert note, per frame
    } cases[] = {
        {"a package cut across segments", Segments(Encode(kPump), {10}),
         {"01 00 70 75 6d 70 00 00 00 00|Package cut short: 10 of its 24 header bytes",
          "01 02 03|Package cut short: 3 of its 24 header bytes"}},
        {"a length of data that lies", {{0, lie}},
         {"01 02 03|Package cut short: 3 of its 500 data bytes"}},
        {"a length of 65535", {{0, huge}},
         {"ff|Length of data 65535 is above 1000,Package cut short: 1 of its 65535 data bytes"}},
        {"garbage", {{0, {0xDE, 0xAD, 0xBE, 0xEF, 0x01}}},
         {"de ad be ef 01|Package cut short: 5 of its 24 header bytes"}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const fs::path capture = WriteCapture(dir, "cut", c.segments, Ethernet());
        const std::vector<std::string> lines = TsharkLines(
            capture, {"-o", "tcp.desegment_tcp_streams:FALSE", "-T", "fields", "-E",
                      "separator=|", "-e", "tolvane.data", "-e", "tolvane.partial", "-e",
                      "_ws.expert.message"});
        ASSERT_EQ(lines.size(), c.expected.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_FALSE(Contains(lines[i], "Lua Error")) << lines[i];
            // A package with its header shows data bytes, one without shows its start.
            const std::size_t nFirst = lines[i].find('|');
            const std::size_t nSecond = lines[i].find('|', nFirst + 1);
            const std::string shown = nFirst == 0 ? lines[i].substr(1, nSecond - 1)
                                                  : lines[i].substr(0, nFirst);
            EXPECT_EQ(shown + lines[i].substr(nSecond), c.expected[i] + " in this segment")
                << lines[i];
        }
    }
}

// A tag with a line break and other control characters keeps the summary at one line per
// frame: they are shown as escapes.
TEST_F(Dissector, ControlCharactersOfATagAreEscapedInTheInfoColumn)
{
    SKIP_WITHOUT_TOOLS();
    const Package odd{1, "li\nne\r\x85\x01", 1, 1, {0x01}};
    TempDir dir;
    const fs::path capture =
        WriteCapture(dir, "odd", Segments(Concat({odd, kValve}), {25}), Ethernet());
    const std::vector<std::string> lines = TsharkLines(capture, {});
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines[0], "Tolvane") && Contains(lines[0], "li\\nne\\r\\x85\\x01 1/1 (1 bytes)"))
        << lines[0];
    EXPECT_TRUE(Contains(lines[1], "valve 0/0 (0 bytes)")) << lines[1];
}

// The dissector written for a layouts file: the shipped one, plus the values of the data
// bytes as fields of their own, in Wireshark's types, for filters and columns.
TEST_F(Dissector, WrittenForLayoutsShowsTheValuesOfTheDataBytes)
{
    SKIP_WITHOUT_TOOLS();
    // It has the installed one's protocol names: tshark would refuse it beside that one.
    if (fs::exists(TOLVANE_INSTALLED_DISSECTOR))
        GTEST_SKIP() << "tshark loads the installed " TOLVANE_INSTALLED_DISSECTOR
                        " first and would refuse a second one; remove it (apt remove tolvane) to test this";
    PackageLayouts layouts;
    std::string error;
    ASSERT_TRUE(layouts.Parse(R"({"layouts": [
      {"when": {"type": 3, "tag": "pump"}, "fields": [
        {"name": "temp", "at": 0, "as": "i16le", "scale": 0.1, "unit": "C"},
        {"name": "state", "at": 2, "as": "u8", "names": {"0": "off", "1": "on", "2": "fault"}},
        {"name": "serial", "at": 3, "as": "text:8"},
        {"name": "raw", "at": 11, "as": "hex:4"},
        {"name": "mode", "at": 13, "as": "u16be", "bits": [4, 4]},
        {"name": "count", "at": 15, "as": "u64be"},
        {"name": "end", "at": 11, "as": "f32le"}]},
      {"when": {"data_prefix": "EE"}, "fields": [{"name": "level", "at": 1, "as": "i8"}]}]})",
                              "layouts.json", error)) << error;
    TempDir dir;
    const std::string script = (dir / "values.lua").string();
    ASSERT_TRUE(WriteDissector(layouts, script, error)) << error;
    const Bytes hot = {0x36, 0x01, 0x02, 'X', 'Y', 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xA0, 0x40, 0, 0, 0, 0, 0, 0, 1, 0};
    const Package packages[] = {
        {3, "pump", 1, 1, hot},                        // 31 C, fault, XY, ...
        {3, "pump", 1, 2, {0xD7, 0x00, 0x01}},         // 21.5 C, on, and the rest cut
        {4, "pump", 1, 1, hot},                        // no layout
        {9, "tank", 1, 1, {0xEE, 0xFE}},               // level -2
    };
    const fs::path capture = WriteCapture(dir, "values", Segments(Concat({std::begin(packages), std::end(packages)}), {}),
                                          Ethernet());
    const std::vector<std::string> all = TsharkLines(
        capture, {"-T", "fields", "-E", "separator=|", "-e", "tolvane.value.temp", "-e", "tolvane.value.state",
                  "-e", "tolvane.value.serial", "-e", "tolvane.value.raw", "-e", "tolvane.value.mode", "-e",
                  "tolvane.value.count", "-e", "tolvane.value.end", "-e", "tolvane.value.level"},
        script);
    ASSERT_EQ(all.size(), 1u) << testing::PrintToString(all);
    EXPECT_EQ(all[0], "31,21.5|2,1|XY|00 00 a0 40|4|256|5|-2") << all[0];
    EXPECT_EQ(TsharkLines(capture, {"-Y", "tolvane.value.temp > 30", "-T", "fields", "-e", "tolvane.value.temp"}, script),
              std::vector<std::string>{"31,21.5"});
    const std::vector<std::string> tree = TsharkLines(capture, {"-V", "-Y", "tolvane.value.state == 2"}, script);
    EXPECT_NE(std::find(tree.begin(), tree.end(), "    temp: 31 C"), tree.end()) << testing::PrintToString(tree);
    EXPECT_NE(std::find(tree.begin(), tree.end(), "    state: fault (2)"), tree.end());
    for (const std::string& line : tree)
        EXPECT_FALSE(Contains(line, "Lua Error")) << line;
}

TEST(DissectorWriter, TwoTypesForOneFieldNameAreRefused)
{
    PackageLayouts layouts;
    std::string error;
    ASSERT_TRUE(layouts.Parse(R"({"layouts": [{"when": {"type": 1}, "fields": [{"name": "v", "at": 0, "as": "u8"}]},
        {"when": {"type": 2}, "fields": [{"name": "v", "at": 0, "as": "text:2"}]}]})", "layouts.json", error));
    std::string text;
    EXPECT_FALSE(DissectorText(layouts, text, error));
    EXPECT_EQ(error, "the field \"v\" has two types in the layouts, and a Wireshark field has one: give one "
                     "of them another name");
    EXPECT_FALSE(WriteDissector(PackageLayouts{}, "/no/such/dir/out.lua", error));
    EXPECT_EQ(error, "/no/such/dir/out.lua: cannot be written: No such file or directory");
}
