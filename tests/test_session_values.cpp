// SPDX-License-Identifier: GPL-3.0-or-later
// Values of the data bytes in a session file: the layouts kept in it, the values each
// package shows by the layouts of its time, and the filter's terms on their fields.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "session/SessionFilter.h"
#include "session/SessionReader.h"
#include "session/SessionStore.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPackages.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* kPumpLayouts = R"({"layouts": [
    {"when": {"type": 3, "tag": "pump"}, "fields": [
        {"name": "temp", "at": 0, "as": "i16le", "scale": 0.1, "unit": "C"},
        {"name": "state", "at": 2, "as": "u8", "names": {"0": "off", "1": "on", "2": "fault"}},
        {"name": "serial", "at": 3, "as": "text:8"},
        {"name": "raw", "at": 8, "as": "hex:2"}]},
    {"when": {"sender": "127.0.0.2"}, "fields": [{"name": "level", "at": 0, "as": "u8"}]}]})";
// From seq 5 on: the temperature is read big-endian and unscaled.
constexpr const char* kLaterLayouts = R"({"layouts": [{"when": {"type": 3}, "fields": [
    {"name": "temp", "at": 0, "as": "u16be"}]}]})";

struct Stored {
    std::uint32_t nAddress;
    std::uint16_t type;
    const char* pszTag;
    Bytes data;
};

// seq 1 to 6; seq 5 and 6 come after the layouts changed, seq 6 after they were dropped.
const std::vector<Stored> kPackages = {
    {0x7F000001, 3, "pump", {0xD7, 0x00, 0x01, 'A', 'B', '1', '2', 0, 0xAB, 0xCD, 0}},  // 21.5 C on AB12
    {0x7F000001, 3, "pump", {0x36, 0x01, 0x02, 'X', 'Y', 0, 0, 0, 0, 0, 0}},  // 31.0 C fault XY
    {0x7F000001, 3, "pump", {0x2C, 0x01}},                                // 30.0 C, cut after
    {0x7F000002, 9, "tank", {0x07}},                                      // level 7
    {0x7F000001, 3, "pump", {0x01, 0x00}},                                // 256 after the change
    {0x7F000001, 3, "pump", {0x01, 0x00}},                                // no layouts
};

class SessionValues : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pDir = std::make_unique<TempDir>("tolvane-values");
        s_path = (*s_pDir / "s.sqlite").string();
        SessionStore store;
        ASSERT_TRUE(store.Start(s_path)) << store.LastError();
        store.LayoutsInEffect(kPumpLayouts, 1000);
        store.LayoutsInEffect(kLaterLayouts, 5000);
        store.LayoutsInEffect("", 6000);
        store.Opened(1, PackageSender{0x7F000001, 4000}, 0);
        store.Opened(2, PackageSender{0x7F000002, 4000}, 0);
        for (std::size_t i = 0; i < kPackages.size(); ++i) {
            const Bytes bytes = MakePackage(kPackages[i].type, kPackages[i].pszTag, 1, 1, kPackages[i].data);
            PackageRecord record;
            record.nConnection = kPackages[i].nAddress == 0x7F000001 ? 1 : 2;
            record.nArrivalUs = static_cast<std::int64_t>(1000 * (i + 1));
            record.pBytes = bytes.data();
            store.Package(record);
        }
        ASSERT_TRUE(store.Stop());
    }
    static void TearDownTestSuite() { s_pDir.reset(); }

    static std::unique_ptr<TempDir> s_pDir;
    static std::string s_path;
};

std::unique_ptr<TempDir> SessionValues::s_pDir;
std::string SessionValues::s_path;

TEST_F(SessionValues, EachPackageShowsTheValuesOfItsTime)
{
    SessionReader reader;
    ASSERT_TRUE(reader.Open(s_path)) << reader.LastError();
    const char* expected[] = {"temp=21.5 C state=on serial=AB12 raw=ABCD", "temp=31 C state=fault serial=XY raw=0000",
                              "temp=30 C state= serial= raw=", "level=7", "temp=256", ""};
    for (std::int64_t nSeq = 1; nSeq <= 6; ++nSeq) {
        HistoryRow row;
        ASSERT_TRUE(reader.RowBySeq(nSeq, row));
        EXPECT_EQ(row.ValuesText(), expected[nSeq - 1]) << "seq " << nSeq;
    }
}

struct FieldCase {
    const char* pszFilter;
    std::vector<std::int64_t> seqs;
};

TEST_F(SessionValues, FilterTermsOnFieldsUseTheSameOperators)
{
    SessionReader reader;
    ASSERT_TRUE(reader.Open(s_path)) << reader.LastError();
    const FieldCase cases[] = {
        {"temp>30", {2, 5}},
        {"temp>=30", {2, 3, 5}},
        {"temp=21.5", {1}},
        {"temp!=21.5", {2, 3, 5}},
        {"state=fault", {2}},
        {"state=1", {1}},
        {"state!=off", {1, 2}},
        {"serial~AB", {1}},
        {"serial=XY", {2}},
        {"raw=abcd", {1}},
        {"raw~cd", {1}},
        {"level<10", {4}},
        {"temp>0 type=3 tag=pump", {1, 2, 3, 5}},
        {"serial='x'OR'1'='1'", {}},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.pszFilter);
        SessionFilter filter;
        FilterError error;
        ASSERT_TRUE(ParseSessionFilter(c.pszFilter, filter, error, reader.Layouts().Fields())) << error.reason;
        std::vector<std::int64_t> seqs;
        ASSERT_TRUE(reader.MatchingSeqs(filter, 0, seqs)) << reader.LastError();
        EXPECT_EQ(seqs, c.seqs);
    }
}

TEST_F(SessionValues, WrongFieldTermsAreRefused)
{
    SessionReader reader;
    ASSERT_TRUE(reader.Open(s_path)) << reader.LastError();
    const struct {
        const char* pszFilter;
        const char* pszReason;
    } cases[] = {
        {"level>high", "'high' is not a number"},
        {"level~1", "level is a number: use =, !=, <, <=, > or >="},
        {"colour=red", "unknown field 'colour'; fields are seq, connection, sender, index, type, tag, total, "
                       "current, length, data, text, check and transfer, and the layouts' temp, state, serial, raw, level"},
    };
    for (const auto& c : cases) {
        SessionFilter filter;
        FilterError error;
        EXPECT_FALSE(ParseSessionFilter(c.pszFilter, filter, error, reader.Layouts().Fields()));
        EXPECT_EQ(error.reason, c.pszReason);
    }
}

TEST(SessionValuesOldFile, AFileWithoutLayoutsShowsNone)
{
    const TempDir dir("tolvane-novalues");
    const std::string path = (dir / "s.sqlite").string();
    {
        SessionStore store;
        ASSERT_TRUE(store.Start(path)) << store.LastError();
        const Bytes bytes = MakePackage(3, "pump", 1, 1, {1, 2});
        PackageRecord record;
        record.pBytes = bytes.data();
        store.Package(record);
        ASSERT_TRUE(store.Stop());
    }
    SqliteDb db;
    ASSERT_TRUE(db.Open(path, true));
    ASSERT_TRUE(db.Exec("DROP TABLE layouts"));
    db.Close();
    SessionReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.LastError();
    HistoryRow row;
    ASSERT_TRUE(reader.RowBySeq(1, row));
    EXPECT_EQ(row.ValuesText(), "");
    EXPECT_TRUE(reader.Layouts().Fields().empty());
}

}  // namespace
