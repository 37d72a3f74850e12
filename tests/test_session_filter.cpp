// The History window's filter terms, over a small session file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestPackages.h"
#include "session/SessionFilter.h"
#include "session/SessionReader.h"
#include "session/SessionStore.h"

namespace {

struct Fixture {
    std::uint64_t nConnection;
    std::uint32_t nAddress;
    std::uint16_t nPort;
    std::uint16_t type;
    const char* pszTag;
    std::uint16_t current;
    std::vector<unsigned char> data;
};

// seq 1 to 5, in this order.
const std::vector<Fixture>& Packages()
{
    static const std::vector<Fixture> packages = {
        {1, 0x7F000001, 4000, 3, "pump", 1, {0x00, 0x0A, 0xFF}},
        {1, 0x7F000001, 4000, 3, "pump", 2, {'h', 'e', 'l', 'l', 'o'}},
        {2, 0x7F000002, 5000, 7, "valve", 3, {0x0A, 0xFF, 0x01}},
        {3, 0x7F000002, 5001, 7, "pumpkin", 4, {'s', 'a', 'y', ' ', 'h', 'i'}},
        {4, 0x7F000019, 4000, 9, "x", 5, {}},
    };
    return packages;
}

class SessionFilterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_path = (std::filesystem::temp_directory_path() /
                  ("tolvane-filter-" + std::to_string(::getpid()) + ".sqlite")).string();
        SessionStore store;
        ASSERT_TRUE(store.Start(s_path));
        std::uint64_t nOpened = 0;
        int nIndex = 0;
        for (const Fixture& f : Packages()) {
            if (f.nConnection > nOpened)
                store.Opened(nOpened = f.nConnection, PackageSender{f.nAddress, f.nPort}, 0);
            const std::vector<unsigned char> bytes = MakePackage(f.type, f.pszTag, 5, f.current, f.data);
            PackageRecord record;
            record.nConnection = f.nConnection;
            record.nPackageIndex = ++nIndex;
            record.pBytes = bytes.data();
            store.Package(record);
        }
        ASSERT_TRUE(store.Stop());
    }
    static void TearDownTestSuite() { std::filesystem::remove(s_path); }

    static std::string s_path;
};

std::string SessionFilterTest::s_path;

struct Case {
    const char* pszName;
    const char* pszFilter;
    std::vector<std::int64_t> seqs;
};

const Case kCases[] = {
    {"everything", "", {1, 2, 3, 4, 5}},
    {"tag equals", "tag=pump", {1, 2}},
    {"tag is not", "tag!=pump", {3, 4, 5}},
    {"tag contains", "tag~pum", {1, 2, 4}},
    {"type", "type=7", {3, 4}},
    {"type in hex", "type=0x9", {5}},
    {"current greater", "current>3", {4, 5}},
    {"current at most", "current<=2", {1, 2}},
    {"current is not", "current!=3", {1, 2, 4, 5}},
    {"connection", "connection=2", {3}},
    {"sender address", "sender=127.0.0.2", {3, 4}},
    {"sender address is not a prefix", "sender=127.0.0.1", {1, 2}},
    {"sender address and port", "sender=127.0.0.2:5001", {4}},
    {"sender is not", "sender!=127.0.0.1", {3, 4, 5}},
    {"data bytes apart", "data~0A FF", {1, 3}},
    {"data bytes together", "data~0aff", {1, 3}},
    {"data bytes then a term", "data~0A FF type=3", {1}},
    {"data whole", "data=0A FF 01", {3}},
    {"text", "text~hello", {2}},
    {"text quoted with a space", "text~\"say hi\"", {4}},
    {"bare word in tag or text", "pump", {1, 2, 4}},
    {"bare word in data", "hi", {4}},
    {"all terms must hold", "pump current>=2", {2, 4}},
    {"length", "length=0", {5}},
    {"seq range", "seq>1 seq<4", {2, 3}},
    {"field names in any case", "TYPE=3", {1, 2}},
    {"no match", "tag=nothing", {}},
    {"type list", "type=3,9", {1, 2, 5}},
    {"type not in list", "type!=3,7", {5}},
    {"connection list", "connection=2,4", {3, 5}},
    {"sender list", "sender=127.0.0.2,127.0.0.25", {3, 4, 5}},
    {"sender list with ports", "sender=127.0.0.1:4000,127.0.0.2:5001", {1, 2, 4}},
    {"sender in none of the list", "sender!=127.0.0.1,127.0.0.2", {5}},
    {"not before a term", "not tag=pump", {3, 4, 5}},
    {"not before a word, in any case", "NOT pump", {3, 5}},
    {"not holds for one term only", "not type=7 current>1", {2, 5}},
    {"not twice", "not not type=7", {3, 4}},
    {"not in quotes is a word", "\"not\"", {}},
    {"a value that looks like SQL is only a value", "tag='x'OR'1'='1'", {}},
};

class FilterCaseTest : public SessionFilterTest, public ::testing::WithParamInterface<Case> {};

}  // namespace

TEST_P(FilterCaseTest, LetsThroughTheRightPackages)
{
    SessionFilter filter;
    FilterError error;
    ASSERT_TRUE(ParseSessionFilter(GetParam().pszFilter, filter, error)) << error.reason;
    SessionReader reader;
    ASSERT_TRUE(reader.Open(s_path)) << reader.LastError();
    std::vector<std::int64_t> seqs;
    ASSERT_TRUE(reader.MatchingSeqs(filter, 0, seqs)) << reader.LastError();
    EXPECT_EQ(seqs, GetParam().seqs);
}

INSTANTIATE_TEST_SUITE_P(Terms, FilterCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string name = info.param.pszName;
                             for (char& c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

struct ErrorCase {
    const char* pszFilter;
    std::size_t nBegin;
    std::size_t nLength;
    const char* pszReason;
};

TEST(SessionFilterErrors, NameTheWrongTermAndWhy)
{
    const ErrorCase cases[] = {
        {"colour=red", 0, 10, "unknown field 'colour'"},
        {"type=3 current>x", 7, 9, "'x' is not a number"},
        {"type~3", 0, 6, "type is a number"},
        {"sender=300.1.1.1", 0, 16, "'300.1.1.1' is not an IPv4 address"},
        {"sender=127.0.0.1:70000", 0, 22, "'70000' is not a port"},
        {"data~0G", 0, 7, "not bytes in hex"},
        {"data~0A0", 0, 8, "not bytes in hex"},
        {"tag=", 0, 4, "tag needs a value"},
        {"tag=0123456789abcdefg", 0, 21, "at most 16 bytes"},
        {"tag<pump", 0, 8, "tag takes =, != or ~"},
        {"=3", 0, 2, "name=value"},
        {"type=3,x", 0, 8, "'x' is not a number"},
        {"type=3,,4", 0, 9, "'' is not a number"},
        {"current>1,2", 0, 11, "a list takes = or !="},
        {"sender=127.0.0.1,300.1.1.1", 0, 26, "'300.1.1.1' is not an IPv4 address"},
        {"tag=pump not", 9, 3, "not needs a term after it"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.pszFilter);
        SessionFilter filter;
        FilterError error;
        EXPECT_FALSE(ParseSessionFilter(c.pszFilter, filter, error));
        EXPECT_NE(error.reason.find(c.pszReason), std::string::npos) << error.reason;
        EXPECT_EQ(error.nBegin, c.nBegin);
        EXPECT_EQ(error.nLength, c.nLength);
        EXPECT_TRUE(filter.IsEmpty());
    }
}

namespace {

PackageSender IPv6Sender(const char* szAddress, std::uint16_t nPort)
{
    PackageSender sender;
    EXPECT_TRUE(ParseSenderText(std::string("[") + szAddress + "]:" + std::to_string(nPort), sender));
    return sender;
}

}  // namespace

// IPv6 senders are kept as "[addr]:port", read back whole and found by either spelling.
TEST(SessionFilterIPv6, FindsAndReadsBackIPv6Senders)
{
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("tolvane-filter6-" + std::to_string(::getpid()) + ".sqlite")).string();
    const PackageSender senders[] = {IPv6Sender("::1", 4000), IPv6Sender("::1", 4001),
                                     IPv6Sender("fd00::1", 4000), PackageSender{0x7F000001, 4000}};
    {
        SessionStore store;
        ASSERT_TRUE(store.Start(path));
        for (std::uint64_t n = 1; n <= 4; ++n) {
            store.Opened(n, senders[n - 1], 0);
            const std::vector<unsigned char> bytes = MakePackage(1, "t", 1, 1, {});
            PackageRecord record;
            record.nConnection = n;
            record.pBytes = bytes.data();
            store.Package(record);
        }
        ASSERT_TRUE(store.Stop());
    }
    SessionReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.LastError();
    std::vector<HistoryRow> rows;
    ASSERT_TRUE(reader.RowsInRange(1, 4, rows));
    ASSERT_EQ(rows.size(), 4u);
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(SenderText(rows[i].Record().sender), SenderText(senders[i]));
    EXPECT_EQ(SenderText(rows[0].Record().sender), "[::1]:4000");

    const Case cases[] = {
        {"", "sender=::1", {1, 2}},
        {"", "sender=[0:0::0:1]", {1, 2}},
        {"", "sender=[::1]:4001", {2}},
        {"", "sender!=::1", {3, 4}},
        {"", "sender=fd00::1", {3}},
        {"", "sender=127.0.0.1", {4}},
    };
    for (const Case& c : cases) {
        SessionFilter filter;
        FilterError error;
        ASSERT_TRUE(ParseSessionFilter(c.pszFilter, filter, error)) << c.pszFilter << ": " << error.reason;
        std::vector<std::int64_t> seqs;
        ASSERT_TRUE(reader.MatchingSeqs(filter, 0, seqs)) << reader.LastError();
        EXPECT_EQ(seqs, c.seqs) << c.pszFilter;
    }
    for (const char* szBad : {"sender=[::1", "sender=::g", "sender=[::1]:70000", "sender=[::1]x"}) {
        SessionFilter filter;
        FilterError error;
        EXPECT_FALSE(ParseSessionFilter(szBad, filter, error)) << szBad;
    }
    std::filesystem::remove(path);
}
