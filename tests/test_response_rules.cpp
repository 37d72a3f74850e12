// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ResponseRules.h"
#include "protocol/SmallFile.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPackages.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Plays one package through Match and then BuildReply, with a fixed sender. An empty result stands
// both for no matching rule and for a rule whose reply has no bytes, so a test that uses it cannot
// tell the two apart.
Bytes Reply(const ResponseRules& rules, const Bytes& package, std::uint64_t nConnection = 1)
{
    const ReplyInput input{package.data(), PackageSender{0x7F000001, 4000}, nConnection};
    const ResponseRule* pRule = rules.Match(input);
    if (pRule == nullptr)
        return {};
    // BuildReply is given no buffer size, so the array must have room for the largest reply. Only
    // the bytes counted by its return value are copied, which keeps the uninitialised rest of the
    // array out of the comparison.
    unsigned char out[kMaxReplySize];
    return Bytes(out, out + ResponseRules::BuildReply(*pRule, input, out));
}

ResponseRules Parsed(const std::string& text)
{
    ResponseRules rules;
    std::string error;
    // EXPECT rather than ASSERT, because the ASSERT macros return no value and do not compile in a
    // function that has a result. When parsing fails, the caller goes on with the rules as Parse
    // left them.
    EXPECT_TRUE(rules.Parse(text, "rules.json", error)) << error;
    return rules;
}

TEST(ResponseRules, MacrosFillThePackageFromTheOneAnswered)
{
    // The answered package has type 3, three data bytes and connection 42, so the reply gets type
    // 3 from {data_length}, tag "pump/3/42" and total 42. The request's total 5 and current 2
    // appear nowhere in the expected reply, so a field copied by mistake would show.
    const ResponseRules rules = Parsed(R"({"rules": [{"when": {}, "reply": {"package": {
        "type": "{data_length}", "tag": "{tag}/{type}/{connection}", "total": "{connection}",
        "current": 7, "hex": "AA BB"}}}]})");
    EXPECT_EQ(Reply(rules, MakePackage(3, "pump", 5, 2, {1, 2, 3}), 42),
              MakePackage(3, "pump/3/42", 42, 7, {0xAA, 0xBB}));
}

TEST(ResponseRules, ReplyTagIsCutAfterSixteenBytes)
{
    // Ten literal characters and the ten of the tag expand to 20 bytes, of which 16 are kept:
    // "0123456789" and then "abcdef". The rule gives no type, and the reply has type 0 rather than
    // the 1 of the answered package.
    const ResponseRules rules =
        Parsed(R"({"rules": [{"when": {}, "reply": {"package": {"tag": "0123456789{tag}"}}}]})");
    const Bytes reply = Reply(rules, MakePackage(1, "abcdefghij", 1, 1, {}));
    EXPECT_EQ(reply, MakePackage(0, "0123456789abcdef", 1, 1, {}));
}

TEST(ResponseRules, EchoOfAnOversizedPackageIsOneWholePackage)
{
    const ResponseRules rules = Parsed(R"({"rules": [{"when": {}, "reply": "echo"}]})");
    // The last argument, 1500, is larger than the 1000 data bytes given. The expected echo is made
    // without it, so the reply has to describe just the data it carries.
    Bytes kept = MakePackage(1, "big", 1, 1, CountingData(1000), 1500);
    const Bytes reply = Reply(rules, kept);
    EXPECT_EQ(reply, MakePackage(1, "big", 1, 1, CountingData(1000)));
}

TEST(ResponseRules, FirstMatchAnswersAndNoMatchSendsNothing)
{
    // Type 3 with tag "pump" satisfies both rules, and the earlier one answers. Tag "valve" falls
    // through to the second. Type 4 with tag "pump" meets only one of the first rule's two
    // conditions, which is not enough.
    const ResponseRules rules = Parsed(R"({"rules": [
        {"when": {"type": 3, "tag": "pump"}, "reply": {"hex": "06 00"}},
        {"when": {"type": 3}, "reply": {"hex": "15"}}]})");
    EXPECT_EQ(Reply(rules, MakePackage(3, "pump", 1, 1, {})), (Bytes{0x06, 0x00}));
    EXPECT_EQ(Reply(rules, MakePackage(3, "valve", 1, 1, {})), (Bytes{0x15}));
    EXPECT_EQ(Reply(rules, MakePackage(4, "pump", 1, 1, {})), Bytes{});
}

struct BadRules {
    // Becomes the last part of the test's name, so googletest needs it to be unique in the table
    // and made of letters, digits or underscores.
    const char* pszName;
    const char* pszText;
    const char* pszError;  // the whole line, after "rules.json: "
};

class BadRulesFile : public ::testing::TestWithParam<BadRules> {};

TEST_P(BadRulesFile, IsOneLineNamingTheFaultAndWhere)
{
    ResponseRules rules;
    std::string error;
    EXPECT_FALSE(rules.Parse(GetParam().pszText, "rules.json", error));
    EXPECT_EQ(error, std::string("rules.json: ") + GetParam().pszError);
    // Also guards the table itself: an expected text with a line break in it could pass the
    // comparison above, but not this check.
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

// Syntax errors are placed by line and column, faulty values by their JSON path, and repeated keys
// by name alone. In NotJson, column 30 is the end of "zeros", the literal found where a colon was
// due. Hex positions count from 1: G is character 5 of "06 0G", and "0A1" lacks a digit at
// character 4, one past its end. NotUtf8 is an ordinary literal because a raw string would keep
// \xFF as four characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadRulesFile,
    ::testing::Values(
        BadRules{"NotJson", "{\"rules\": [\n  {\"when\": {}, \"reply\" \"zeros\"}]}",
                 "line 2, column 30: not valid JSON: syntax error while parsing object separator - "
                 "unexpected string literal; expected ':'"},
        BadRules{"NoRules", "{\"answers\": []}", "/rules: the file must hold {\"rules\": [...]}"},
        BadRules{"UnknownReply", R"({"rules": [{"when": {}, "reply": "zero"}]})",
                 "/rules/0/reply: unknown reply \"zero\""},
        BadRules{"UnknownReplyObject", R"({"rules": [{"reply": {"bytes": "00"}}]})",
                 "/rules/0/reply: unknown reply {\"bytes\":\"00\"}"},
        BadRules{"RuleWithoutReply", R"({"rules": [{"when": {}}]})",
                 "/rules/0: a rule needs a reply"},
        BadRules{"BadHexDigit", R"({"rules": [{"reply": {"hex": "06 0G"}}]})",
                 "/rules/0/reply/hex: bad hex text \"06 0G\" at character 5"},
        BadRules{"OddHex", R"({"rules": [{"when": {"data_prefix": "0A1"}, "reply": "echo"}]})",
                 "/rules/0/when/data_prefix: bad hex text \"0A1\" at character 4"},
        BadRules{"UnknownMacro", R"({"rules": [{"reply": {"package": {"tag": "ack {name}"}}}]})",
                 "/rules/0/reply/package/tag: unknown macro {name}"},
        BadRules{"MacroInANumber", R"({"rules": [{"reply": {"package": {"total": "{total}+1"}}}]})",
                 "/rules/0/reply/package/total: must be a number or one macro, not \"{total}+1\""},
        BadRules{"UnknownCondition", R"({"rules": [{"when": {"kind": 3}, "reply": "echo"}]})",
                 "/rules/0/when/kind: unknown condition \"kind\""},
        BadRules{"BadSender", R"({"rules": [{"when": {"sender": "localhost"}, "reply": "echo"}]})",
                 "/rules/0/when/sender: sender must be an address such as \"127.0.0.1\", "
                 "\"127.0.0.1:5000\", \"::1\" or \"[::1]:5000\""},
        BadRules{"BadIPv6Sender", R"({"rules": [{"when": {"sender": "[::1]:70000"}, "reply": "echo"}]})",
                 "/rules/0/when/sender: sender must be an address such as \"127.0.0.1\", "
                 "\"127.0.0.1:5000\", \"::1\" or \"[::1]:5000\""},
        BadRules{"TypeOutOfRange", R"({"rules": [{"when": {"type": 70000}, "reply": "echo"}]})",
                 "/rules/0/when/type: must be a number from 0 to 65535"},
        BadRules{"BadDelay", R"({"rules": [{"reply": "echo", "delay_ms": -5}]})",
                 "/rules/0/delay_ms: delay_ms must be a number from 0 to 3600000"},
        BadRules{"NotUtf8", "{\"rules\": [{\"reply\": \"e\xFF\"}]}",
                 "line 1, column 24: not valid JSON: syntax error while parsing value - invalid "
                 "string: ill-formed UTF-8 byte; last read: '\"e\\xFF'"},
        BadRules{"RulesTwice", R"({"rules": [{"reply": "echo"}], "rules": []})",
                 "duplicate key \"rules\""},
        BadRules{"KeyTwiceInARule", R"({"rules": [{"reply": "echo", "reply": "zeros"}]})",
                 "duplicate key \"reply\""},
        BadRules{"ControlByteInAValue", R"({"rules": [{"reply": "\u001b[2J"}]})",
                 "/rules/0/reply: unknown reply \"\\x1B[2J\""}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST(ResponseRules, UnreadableFileIsNamedWithTheSystemsReason)
{
    ResponseRules rules;
    std::string error;
    EXPECT_FALSE(rules.Load("/no/such/dir/rules.json", error));
    // The path appears exactly as it was given to Load, followed by the system's text for ENOENT.
    EXPECT_EQ(error, "/no/such/dir/rules.json: cannot be read: No such file or directory");
}

// The example file that the package ships answers as the README's worked example shows.
TEST(ResponseRules, ExampleFileAnswersAsTheReadmeShows)
{
    ResponseRules rules;
    std::string error;
    // ASSERT, because without loaded rules the cases below would only add misleading failures. The
    // macro has to be a string literal, since it is joined to the file name at compile time.
    ASSERT_TRUE(rules.Load(TOLVANE_EXAMPLES "/responses.json", error)) << error;
    const struct {
        Bytes package;
        Bytes reply;
    } cases[] = {
        {MakePackage(3, "pump", 1, 1, {0x00, 0x0A, 0xFF}), {0x06, 0x00}},
        {MakePackage(1, "echo", 1, 1, {0x68, 0x69}), MakePackage(1, "echo", 1, 1, {0x68, 0x69})},
        {MakePackage(7, "valve", 2, 1, {}), MakePackage(8, "ack valve", 2, 1, {0xAA, 0xBB})},
        {MakePackage(9, "", 1, 1, {}), {}},
        {MakePackage(5, "", 1, 1, {}), {0x15}},
        {MakePackage(4, "", 1, 1, {}), Bytes(10, 0)},
    };
    // Byte 0 is the low half of the type, which is the whole type for the values below 256 used
    // here.
    for (const auto& c : cases)
        EXPECT_EQ(Reply(rules, c.package), c.reply) << "type " << int(c.package[0]);
}

TEST(ResponseRules, DescribesEachRuleOnALine)
{
    const ResponseRules rules = Parsed(R"({"rules": [
        {"when": {"type": 3, "tag": "pump", "sender": "127.0.0.1:5000"}, "reply": {"hex": "06 00"}, "delay_ms": 50},
        {"when": {"type": 7}, "reply": {"package": {"type": 8, "tag": "ack {tag}", "total": "{total}", "hex": "AA BB"}}},
        {"when": {"tag": "x"}, "reply": {"package": {"type": "{type}"}}},
        {"when": {}, "reply": "zeros"}]})");
    // Rules are described without a package at hand, so macros stay as written. An empty "when"
    // reads "every package", the delay shows only where one is set, and a package reply without
    // "hex" counts 0 data bytes. The total of the second rule is left out of its line.
    EXPECT_EQ(DescribeRules(rules),
              "type 3, tag \"pump\", sender 127.0.0.1:5000 -> hex 06 00 after 50 ms\n"
              "type 7 -> a package of type 8, tag \"ack {tag}\", 2 data bytes\n"
              "tag \"x\" -> a package of type {type}, 0 data bytes\n"
              "every package -> 10 zero bytes\n");
}

// Each worker counts into its own row; the sum is every match of every thread.
TEST(ResponseRules, CountsTheMatchesOfEachRuleOverThreads)
{
    // The rules object is const and shared by all the threads without a lock here, so Match itself
    // must keep its counting free of lost updates.
    const ResponseRules rules = Parsed(R"({"rules": [
        {"when": {"type": 3}, "reply": "echo"}, {"when": {"type": 4}, "reply": "nothing"},
        {"when": {"type": 5}, "reply": "zeros"}]})");
    const Bytes three = MakePackage(3, "a", 1, 1, {});
    const Bytes four = MakePackage(4, "a", 1, 1, {});
    const Bytes other = MakePackage(9, "a", 1, 1, {});
    std::vector<std::thread> threads;
    for (int t = 0; t < 20; ++t) {
        threads.emplace_back([&] {
            for (int n = 0; n < 1000; ++n) {
                rules.Match(ReplyInput{three.data(), {}, 1});
                rules.Match(ReplyInput{other.data(), {}, 1});
            }
            // A single match per thread makes the sum 20, so losing the count of even one thread
            // changes the result visibly.
            rules.Match(ReplyInput{four.data(), {}, 1});
        });
    }
    // All threads must be joined before the counts are read, and before the packages they hold by
    // reference go out of scope.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(rules.Matched(0), 20000u);
    EXPECT_EQ(rules.Matched(1), 20u);
    EXPECT_EQ(rules.Matched(2), 0u);
    // Three rules have the indexes 0 to 2. Index 3 is past them and must read as 0, although 20000
    // packages of type 9 matched no rule.
    EXPECT_EQ(rules.Matched(3), 0u);
}

}  // namespace

// Read whole and at once, so only a small regular file is taken: a FIFO without a writer or a
// device without end is refused before any wait or read.
TEST(ResponseRules, OnlyASmallRegularFileIsRead)
{
    TempDir dir;
    const std::string fifo = (dir.Path() / "fifo").string();
    // Nothing ever opens the write end, so a Load that opened or read the FIFO in the blocking way
    // would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = (dir.Path() / "big.json").string();
    // One byte over the limit is the smallest size to be refused. The temporary stream is closed
    // at the end of the statement, so the file is complete before Load sees it.
    std::ofstream(big) << std::string(kSmallFileMaxBytes + 1, ' ');
    const std::string dirPath = dir.Path().string();
    const struct {
        std::string path;
        const char* pszReason;
    } cases[] = {
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {dirPath, "not a regular file"},
        {big, "larger than 4 MiB"},
    };
    for (const auto& c : cases) {
        ResponseRules rules;
        std::string error;
        EXPECT_FALSE(rules.Load(c.path, error));
        EXPECT_EQ(error, c.path + ": cannot be read: " + c.pszReason);
    }
    // The same path loads once its content is small, which shows that the size alone caused the
    // refusal. The trailing spaces are valid JSON whitespace.
    std::ofstream(big, std::ios::trunc) << R"({"rules": [{"reply": "echo"}]})" << std::string(1000, ' ');
    ResponseRules rules;
    std::string error;
    EXPECT_TRUE(rules.Load(big, error)) << error;
}

TEST(ResponseRules, IPv6SendersMatchTheirOwnFamilyOnly)
{
    const ResponseRules rules = Parsed(R"({"rules": [
        {"when": {"sender": "[::1]:4000"}, "reply": {"hex": "01"}},
        {"when": {"sender": "fd00::1"}, "reply": {"hex": "02"}},
        {"when": {"sender": "0.0.0.0"}, "reply": {"hex": "03"}}]})");
    const Bytes package = MakePackage(1, "t", 1, 1, {});
    const struct {
        const char* szSender;
        Bytes reply;
    } cases[] = {
        {"[::1]:4000", {0x01}}, {"[::1]:4001", {}}, {"[fd00::1]:9", {0x02}},
        {"127.0.0.1:4000", {}}, {"0.0.0.0:1", {0x03}}, {"[::]:1", {}},
    };
    for (const auto& c : cases) {
        PackageSender sender;
        ASSERT_TRUE(ParseSenderText(c.szSender, sender)) << c.szSender;
        const ReplyInput input{package.data(), sender, 1};
        const ResponseRule* pRule = rules.Match(input);
        unsigned char out[kMaxReplySize];
        // The Reply helper has its sender built in, so its steps are repeated here with the sender
        // of the case. The buffer is read only after a match has filled it.
        const Bytes reply = pRule == nullptr ? Bytes() : Bytes(out, out + ResponseRules::BuildReply(*pRule, input, out));
        EXPECT_EQ(reply, c.reply) << c.szSender;
    }
    // An address with a port is written in brackets, and one without a port stands bare. A search
    // is enough because the line of the third rule follows these two.
    EXPECT_NE(DescribeRules(rules).find("sender [::1]:4000 -> hex 01\nsender fd00::1 -> hex 02\n"),
              std::string::npos) << DescribeRules(rules);
}
