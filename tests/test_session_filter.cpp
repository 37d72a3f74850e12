// SPDX-License-Identifier: GPL-3.0-or-later
// The History window's filter terms, over a small session file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "protocol/StreamTable.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPackages.h"
#include "session/SessionFilter.h"
#include "session/SessionReader.h"
#include "session/SessionStore.h"
#include "session/SqliteDb.h"

namespace {

// Writes small session files, reads them back and checks which packages a filter text lets
// through. ParseSessionFilter turns a text into a SessionFilter, and SessionReader's MatchingSeqs
// gives the sequence numbers that match, which are compared with lists worked out by hand.
// Packages are numbered from 1 in the order in which the store gets them, so moving a row in a
// table changes the expected numbers. The two larger fixtures write their file once per suite and
// share its path through static members; readers open it after the store has stopped.
struct Fixture {
    std::uint64_t nConnection;
    // The first part of the address is the top byte: 0x7F000019 is 127.0.0.25.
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
        s_pDir = std::make_unique<TempDir>("tolvane-filter");
        s_path = (*s_pDir / "s.sqlite").string();
        SessionStore store;
        ASSERT_TRUE(store.Start(s_path)) << store.LastError();
        std::uint64_t nOpened = 0;
        int nIndex = 0;
        for (const Fixture& f : Packages()) {
            // Connection numbers rise through the table, so a number above the last one opened
            // marks a new connection: one is opened before packages 1, 3, 4 and 5, while package 2
            // shares connection 1.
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
    static void TearDownTestSuite() { s_pDir.reset(); }

    static std::unique_ptr<TempDir> s_pDir;
    static std::string s_path;
};

std::unique_ptr<TempDir> SessionFilterTest::s_pDir;
std::string SessionFilterTest::s_path;

struct Case {
    const char* pszName;
    const char* pszFilter;
    std::vector<std::int64_t> seqs;
};

// Every term must hold: "pump current>=2" finds pump in 1, 2 and 4, and current>=2 then drops 1.
// "not" binds to the next term alone: "not type=7 current>1" keeps 1, 2 and 5 and then drops 1,
// leaving 2 and 5. A list matches any of its values with = and none of them with !=. Hex data may
// contain spaces, so "data~0A FF type=3" reads both bytes before the next term begins.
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

// Adds the parameter to the fixture above, so the cases share one file that is written once.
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
                             // GoogleTest takes letters, digits and underscores in these names, so
                             // "tag equals" becomes "tag_equals". Two case names must not turn
                             // into the same one, since duplicates are refused.
                             std::string name = info.param.pszName;
                             for (char& c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

struct ErrorCase {
    const char* pszFilter;
    // Where the wrong term starts, counted in characters of the whole text: in "type=3 current>x"
    // the second term starts at 7 and is 9 long.
    std::size_t nBegin;
    std::size_t nLength;
    const char* pszReason;
};

TEST(SessionFilterErrors, NameTheWrongTermAndWhy)
{
    // Some rows sit just past a limit: the tag value 0123456789abcdefg has 17 bytes where 16 fit,
    // so the term is 4 + 17 = 21 long. In a list one bad item spoils the whole term, so the marked
    // stretch covers "type=3,x" and not just the x.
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
        {"check=fine", 0, 10, "'fine' is no check result"},
        {"check~gap", 0, 9, "check takes = or !="},
        {"transfer=done", 0, 13, "transfer is complete or incomplete"},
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
        // The reason has to contain the phrase, not equal it, so the wording around it may change.
        EXPECT_NE(error.reason.find(c.pszReason), std::string::npos) << error.reason;
        EXPECT_EQ(error.nBegin, c.nBegin);
        EXPECT_EQ(error.nLength, c.nLength);
        // A failed parse leaves no half-built filter, even when an earlier term such as type=3 was
        // good.
        EXPECT_TRUE(filter.IsEmpty());
    }
}

namespace {

// Builds the sender by parsing text such as "[::1]:4000". EXPECT is used because ASSERT returns
// without a value, which a function with a result cannot do; after a failed parse the sender is
// still handed back.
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
    const TempDir dir("tolvane-filter6");
    const std::string path = (dir / "s.sqlite").string();
    const PackageSender senders[] = {IPv6Sender("::1", 4000), IPv6Sender("::1", 4001),
                                     IPv6Sender("fd00::1", 4000), PackageSender{0x7F000001, 4000}};
    {
        SessionStore store;
        ASSERT_TRUE(store.Start(path)) << store.LastError();
        // Connection n carries sender n - 1 of the array and one package, so connection and
        // sequence number are the same here.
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

    // 0:0::0:1 is a longer spelling of ::1, so both find 1 and 2 whatever the port; brackets alone
    // add no port condition. The != case also lets the IPv4 sender through. The names are empty
    // because failures print the filter text.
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
}

namespace {

// seq 1 to 8 over one connection: pump (total 3) completes a transfer and then leaves out
// its 2; valve (no total) repeats itself; big is a transfer of one package whose data was
// cut to its first 1000 bytes.
struct CheckedFixture {
    const char* pszTag;
    // 0 when the package names no total; such packages belong to no transfer.
    std::uint16_t total;
    std::uint16_t current;
    unsigned char dataByte;
};

// Sequence 5 starts pump's second transfer after 3 of 3, which counts as ok, and 7 jumps from 1 to
// 3, which is a gap. The first package of each tag (1, 3 and 8) has nothing before it to be
// checked against, so it is not ok either. Valve packages lie between pump's and do not break its
// order.
constexpr CheckedFixture kChecked[] = {
    {"pump", 3, 1, 0x11}, {"pump", 3, 2, 0x12}, {"valve", 0, 5, 0x00}, {"pump", 3, 3, 0x13},
    {"pump", 3, 1, 0x21}, {"valve", 0, 5, 0x00}, {"pump", 3, 3, 0x23}, {"big", 1, 1, 0x42},
};

class SessionCheckFilterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pDir = std::make_unique<TempDir>("tolvane-check-filter");
        s_path = (*s_pDir / "s.sqlite").string();
        SessionStore store;
        ASSERT_TRUE(store.Start(s_path)) << store.LastError();
        store.Opened(1, PackageSender{0x7F000001, 4000}, 0);
        // Remembers what came before in each stream, so a single table has to see the packages in
        // order.
        StreamTable streams;
        int nIndex = 0;
        for (const CheckedFixture& f : kChecked) {
            const bool bBig = f.pszTag == std::string_view("big");
            // The stated length of 1200 is more than the kMaxDataInBuf bytes supplied, which makes
            // the data count as cut.
            std::vector<unsigned char> bytes =
                bBig ? MakePackage(1, f.pszTag, f.total, f.current,
                                   std::vector<unsigned char>(kMaxDataInBuf, f.dataByte), 1200)
                     : MakePackage(1, f.pszTag, f.total, f.current, {f.dataByte, f.dataByte});
            PackageRecord record;
            record.nConnection = 1;
            record.nPackageIndex = ++nIndex;
            record.pBytes = bytes.data();
            record.check = streams.Check(bytes.data());
            store.Package(record);
        }
        store.Closed(ConnectionEnd{1, CloseReason::PeerClosed, 0, {}, nullptr, 0});
        ASSERT_TRUE(store.Stop());
    }
    static void TearDownTestSuite() { s_pDir.reset(); }

    static std::vector<std::int64_t> Matching(const char* pszFilter)
    {
        SessionFilter filter;
        FilterError error;
        EXPECT_TRUE(ParseSessionFilter(pszFilter, filter, error)) << error.reason;
        SessionReader reader;
        EXPECT_TRUE(reader.Open(s_path)) << reader.LastError();
        std::vector<std::int64_t> seqs;
        EXPECT_TRUE(reader.MatchingSeqs(filter, 0, seqs)) << reader.LastError();
        return seqs;
    }

    static std::unique_ptr<TempDir> s_pDir;
    static std::string s_path;
};

std::unique_ptr<TempDir> SessionCheckFilterTest::s_pDir;
std::string SessionCheckFilterTest::s_path;

}  // namespace

TEST_F(SessionCheckFilterTest, ChecksAndTransfersFilter)
{
    // The != terms reach further than the opposite word: transfer!=complete gives 3 and 6, which
    // are in no transfer, besides 5 and 7, while transfer=incomplete gives just 5 and 7. check!=ok
    // likewise takes in the first package of each tag, not only the gap and the repeat.
    const Case cases[] = {
        {"gap", "check=gap", {7}},
        {"not ok", "check!=ok", {1, 3, 6, 7, 8}},
        {"repeat", "check=repeat", {6}},
        {"complete transfers", "transfer=complete", {1, 2, 4, 8}},
        {"incomplete transfers", "transfer=incomplete", {5, 7}},
        {"outside complete transfers", "transfer!=complete", {3, 5, 6, 7}},
        {"both", "check=gap transfer=incomplete", {7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(Matching(c.pszFilter), c.seqs);
    }
}

TEST_F(SessionCheckFilterTest, RowsCarryTheirCheckAndTransfersTheirData)
{
    SessionReader reader;
    ASSERT_TRUE(reader.Open(s_path)) << reader.LastError();
    std::vector<HistoryRow> rows;
    ASSERT_TRUE(reader.RowsInRange(1, 8, rows));
    ASSERT_EQ(rows.size(), 8u);
    // Rows start at sequence 1, so rows[6] is sequence 7, where pump went from 1 to 3 and one
    // package is missing.
    EXPECT_EQ(rows[6].check, CheckResult::Gap);
    EXPECT_EQ(rows[6].nMissing, 1u);
    EXPECT_EQ(rows[6].Record().check.result, CheckResult::Gap);
    EXPECT_EQ(rows[1].check, CheckResult::Ok);

    HistoryTransfer transfer;
    // Asked with a sequence from the middle, it finds the whole transfer. That spans 1 to 4 but
    // received 3 packages, because sequence 3 belongs to valve.
    ASSERT_TRUE(reader.TransferOf(2, transfer));
    EXPECT_EQ(transfer.nFirstSeq, 1);
    EXPECT_EQ(transfer.nLastSeq, 4);
    EXPECT_EQ(transfer.nReceived, 3u);
    EXPECT_TRUE(transfer.bComplete);
    std::vector<unsigned char> data;
    // Starts as true so that the false below must have been written by TransferData.
    bool bCut = true;
    ASSERT_TRUE(reader.TransferData(2, transfer, data, bCut));
    EXPECT_EQ(data, (std::vector<unsigned char>{0x11, 0x11, 0x12, 0x12, 0x13, 0x13}));
    EXPECT_FALSE(bCut);

    ASSERT_TRUE(reader.TransferOf(5, transfer));
    EXPECT_EQ(transfer.nFirstSeq, 5);
    EXPECT_EQ(transfer.nLastSeq, 7);
    // The last of the three came, but without the second the transfer does not count as complete.
    EXPECT_FALSE(transfer.bComplete);
    EXPECT_FALSE(reader.TransferOf(3, transfer));

    ASSERT_TRUE(reader.TransferOf(8, transfer));
    ASSERT_TRUE(reader.TransferData(8, transfer, data, bCut));
    EXPECT_EQ(data.size(), kMaxDataInBuf);
    EXPECT_TRUE(bCut);
}

// A file written before the checks: no check columns, no transfers table.
TEST(SessionOlderFile, OpensWithoutChecks)
{
    const TempDir dir("tolvane-older");
    const std::string path = (dir / "s.sqlite").string();
    {
        SqliteDb db;
        ASSERT_TRUE(db.Open(path, true));
        // The two packages are 1 and 3 of 3, which would be a gap if checks were worked out on
        // reading; the None expected below shows that they are not.
        ASSERT_TRUE(db.Exec(
            "CREATE TABLE packages(seq INTEGER PRIMARY KEY, connection INTEGER, row_index INTEGER, "
            "arrival_us INTEGER, type INTEGER, tag BLOB, total INTEGER, current INTEGER, "
            "data_length INTEGER, data BLOB);"
            "CREATE TABLE connections(connection INTEGER PRIMARY KEY, sender TEXT, opened_us INTEGER, "
            "closed_us INTEGER, packages INTEGER, bytes_in INTEGER, bytes_out INTEGER, "
            "unfinished BLOB, close_reason TEXT);"
            "CREATE TABLE gaps(after_seq INTEGER, packages INTEGER, reason TEXT);"
            "CREATE TABLE runs(run INTEGER PRIMARY KEY, port INTEGER, started_us INTEGER, stopped_us INTEGER);"
            "INSERT INTO connections VALUES(1, '127.0.0.1:4000', 0, 0, 2, 48, 0, NULL, 'stop');"
            "INSERT INTO packages VALUES(1, 1, 1, 0, 3, zeroblob(16), 3, 1, 0, x'');"
            "INSERT INTO packages VALUES(2, 1, 2, 0, 3, zeroblob(16), 3, 3, 0, x'');"));
    }
    SessionReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.LastError();
    std::vector<HistoryRow> rows;
    ASSERT_TRUE(reader.RowsInRange(1, 2, rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].check, CheckResult::None);
    EXPECT_EQ(rows[1].sender, "127.0.0.1:4000");
    // A missing check matches neither side: check!=ok finds nothing, although no package is marked
    // ok. The query still has to succeed, since an empty result is not an error. tag=x does the
    // same for an ordinary term; the tags are zero bytes, so it finds nothing.
    for (const char* pszFilter : {"check=gap", "check!=ok", "transfer=complete", "tag=x"}) {
        SCOPED_TRACE(pszFilter);
        SessionFilter filter;
        FilterError error;
        ASSERT_TRUE(ParseSessionFilter(pszFilter, filter, error));
        std::vector<std::int64_t> seqs;
        EXPECT_TRUE(reader.MatchingSeqs(filter, 0, seqs)) << reader.LastError();
        EXPECT_TRUE(seqs.empty());
    }
    HistoryTransfer transfer;
    EXPECT_FALSE(reader.TransferOf(1, transfer));
}
