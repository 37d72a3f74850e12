// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "protocol/PackageCheck.h"
#include "protocol/StreamTable.h"
#include "tests/support/TestPackages.h"

namespace {

using Numbers = std::vector<std::pair<int, int>>;  // (total, current) of each package

// Each call builds one complete package and feeds it to the caller's table. The table carries the
// history between calls, so the result depends on what was checked before with the same type and
// tag.
PackageCheck CheckPackage(StreamTable& table, int nTotal, int nCurrent, std::uint16_t type = 3,
                          std::string_view tag = "pump")
{
    const auto bytes = MakePackage(type, tag, static_cast<std::uint16_t>(nTotal),
                                   static_cast<std::uint16_t>(nCurrent), {});
    return table.Check(bytes.data());
}

// The check of the last package after the ones before it on the same stream.
PackageCheck CheckLast(const Numbers& numbers)
{
    // A new table for every list, so no case sees the streams of another.
    StreamTable table;
    // Overwritten by each package: the earlier ones only set up the stream's state, and their
    // results are dropped.
    PackageCheck check;
    for (const auto& [nTotal, nCurrent] : numbers)
        check = CheckPackage(table, nTotal, nCurrent);
    return check;
}

struct CheckCase {
    // Also the suffix of the test's name, through the lambda below, so it must be unique in the
    // suite and use only letters, digits and underscores.
    const char* pszName;
    Numbers numbers;
    CheckResult result;
    // The numbers skipped before the last package, 0 for all results but Gap. After 1 of 5,
    // package 4 skips 2 and 3, which makes 2.
    std::uint32_t nMissing;
};

class StreamCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(StreamCheck, JudgesTheLastPackage)
{
    const CheckCase& c = GetParam();
    const PackageCheck check = CheckLast(c.numbers);
    // Compared as text, so a failure prints the result's words instead of a bare enum value.
    EXPECT_STREQ(CheckResultText(check.result), CheckResultText(c.result));
    EXPECT_EQ(check.nMissing, c.nMissing);
}

using R = CheckResult;
// With a total the numbers run from 1 to the total and then start at 1 again; with total 0 they
// use all 16 bits, and 0 follows 65535. Range is judged before Total: 4 of 3 after 2 of 5 is
// Range. It also leaves the expected number alone, so 3 is still Ok after 2 and 9 of 5. A new 1 is
// a Gap, not Back: after 2 of 5, the numbers 3, 4 and 5 are missing. Without a total the distance
// decides: from 0 to 32768 is a Gap of 32767, one further is Back.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamCheck,
    testing::Values(
        CheckCase{"first", {{5, 3}}, R::First, 0},
        CheckCase{"first_out_of_range", {{5, 0}}, R::First, 0},
        CheckCase{"ok_next", {{5, 1}, {5, 2}}, R::Ok, 0},
        CheckCase{"ok_one_after_total", {{5, 4}, {5, 5}, {5, 1}}, R::Ok, 0},
        CheckCase{"ok_total_one", {{1, 1}, {1, 1}}, R::Ok, 0},
        CheckCase{"ok_without_total", {{0, 7}, {0, 8}}, R::Ok, 0},
        CheckCase{"ok_wrap_at_65535", {{0, 65534}, {0, 65535}, {0, 0}}, R::Ok, 0},
        CheckCase{"ok_one_after_first_out_of_range", {{5, 9}, {5, 1}}, R::Ok, 0},
        CheckCase{"repeat", {{5, 2}, {5, 2}}, R::Repeat, 0},
        CheckCase{"repeat_without_total", {{0, 65535}, {0, 65535}}, R::Repeat, 0},
        CheckCase{"range_zero", {{5, 2}, {5, 0}}, R::Range, 0},
        CheckCase{"range_above_total", {{5, 2}, {5, 6}}, R::Range, 0},
        CheckCase{"range_with_other_total", {{5, 2}, {3, 4}}, R::Range, 0},
        CheckCase{"range_keeps_expectation", {{5, 2}, {5, 9}, {5, 3}}, R::Ok, 0},
        CheckCase{"range_then_same_as_before", {{5, 2}, {5, 0}, {5, 2}}, R::Repeat, 0},
        CheckCase{"total_even_when_expected", {{5, 2}, {6, 3}}, R::Total, 0},
        CheckCase{"total_to_zero", {{5, 2}, {0, 3}}, R::Total, 0},
        CheckCase{"total_starts_again", {{5, 2}, {6, 4}, {6, 5}}, R::Ok, 0},
        CheckCase{"gap", {{5, 1}, {5, 4}}, R::Gap, 2},
        CheckCase{"gap_new_one_before_total", {{5, 1}, {5, 2}, {5, 1}}, R::Gap, 3},
        CheckCase{"gap_after_total", {{5, 5}, {5, 3}}, R::Gap, 2},
        CheckCase{"gap_after_first_out_of_range", {{5, 0}, {5, 4}}, R::Gap, 3},
        CheckCase{"gap_without_total", {{0, 10}, {0, 15}}, R::Gap, 4},
        CheckCase{"gap_over_the_wrap", {{0, 65533}, {0, 1}}, R::Gap, 3},
        CheckCase{"gap_largest", {{0, 0}, {0, 32768}}, R::Gap, 32767},
        CheckCase{"back", {{5, 4}, {5, 2}}, R::Back, 0},
        CheckCase{"back_without_total", {{0, 10}, {0, 9}}, R::Back, 0},
        CheckCase{"back_half_the_numbers", {{0, 0}, {0, 32769}}, R::Back, 0},
        CheckCase{"back_over_the_wrap", {{0, 2}, {0, 65535}}, R::Back, 0},
        CheckCase{"largest_total", {{65535, 65534}, {65535, 65535}, {65535, 1}}, R::Ok, 0}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.pszName); });

// Three streams take turns in one table. Every second package is Ok only if the streams in between
// left its own expected number alone.
TEST(StreamTable, StreamsAreTypeAndTagOnTheirConnection)
{
    StreamTable table;
    EXPECT_EQ(CheckPackage(table, 5, 1, 3, "pump").result, R::First);
    EXPECT_EQ(CheckPackage(table, 5, 1, 4, "pump").result, R::First);
    EXPECT_EQ(CheckPackage(table, 5, 3, 3, "valve").result, R::First);
    EXPECT_EQ(CheckPackage(table, 5, 2, 3, "pump").result, R::Ok);
    EXPECT_EQ(CheckPackage(table, 5, 2, 4, "pump").result, R::Ok);
    EXPECT_EQ(CheckPackage(table, 5, 4, 3, "valve").result, R::Ok);
    // The tag's 16 bytes count, also the ones after a zero.
    auto bytes = MakePackage(3, "pump", 5, 3, {});
    // The tag starts at offset 2, so this is its last byte. Package 3 would be the next one of
    // "pump" after 2; First shows that the changed tag made another stream.
    bytes[2 + 15] = 'x';
    EXPECT_EQ(table.Check(bytes.data()).result, R::First);
    // Without the reset, package 3 of "pump" would follow 2 and be Ok.
    table.Reset();
    EXPECT_EQ(CheckPackage(table, 5, 3, 3, "pump").result, R::First);
}

TEST(StreamTable, StreamsBeyondTheBoundAreFirstEveryTime)
{
    StreamTable table;
    // Fills the table to its bound with one stream per tag. The assertion stops at the first tag
    // that is not new.
    for (std::size_t i = 0; i < StreamTable::kMaxStreams; ++i)
        ASSERT_EQ(CheckPackage(table, 0, 1, 1, "s" + std::to_string(i)).result, R::First);
    EXPECT_EQ(CheckPackage(table, 0, 1, 1, "s0").result, R::Repeat);
    // Needs a bound of at least 4096, or this tag would not be among those added above. Ok shows
    // that a full table still follows the streams it holds.
    EXPECT_EQ(CheckPackage(table, 0, 2, 1, "s4095").result, R::Ok);
    // Package 1 of 1 would be Ok from the second time on, and complete a transfer each time, if
    // its stream were kept. Beyond the bound it stays First, with no stream and no transfer.
    for (int i = 0; i < 3; ++i) {
        const PackageCheck check = CheckPackage(table, 1, 1, 1, "one too many");
        EXPECT_EQ(check.result, R::First);
        EXPECT_EQ(check.nStream, kNoStream);
        EXPECT_EQ(check.nTransfer, 0u);
    }
    EXPECT_EQ(table.StreamCount(), StreamTable::kMaxStreams);
}

// The transfer each package is in and whether it completed it, over one stream.
struct TransferCase {
    const char* pszName;
    Numbers numbers;
    std::vector<std::uint32_t> transfers;  // per package; 0: in none
    // Counts every package that falls into the transfer, repeated and out-of-range ones too, so it
    // can exceed the total.
    std::vector<std::uint32_t> received;
    // True only for the package that ends an unbroken run from 1 to the total.
    std::vector<bool> complete;
};

class Transfers : public testing::TestWithParam<TransferCase> {};

TEST_P(Transfers, AreFollowed)
{
    const TransferCase& c = GetParam();
    StreamTable table;
    // The three expectation lists are indexed like the packages, so each must have an entry for
    // every one of them.
    for (std::size_t i = 0; i < c.numbers.size(); ++i) {
        const PackageCheck check = CheckPackage(table, c.numbers[i].first, c.numbers[i].second);
        EXPECT_EQ(check.nTransfer, c.transfers[i]) << "package " << i;
        EXPECT_EQ(check.nTransferReceived, c.received[i]) << "package " << i;
        EXPECT_EQ(check.bTransferComplete, c.complete[i]) << "package " << i;
    }
}

// Transfers are counted from 1 on each stream. A package numbered 1 opens a new one even if the
// last is unfinished, and so does a changed total: 3 of 4 after 2 of 3 is in transfer 2, which
// cannot complete because it did not begin at 1. Reaching the total is not enough either: 1, 2, 2,
// 3 of 3 receives four packages and stays incomplete. After completion, a late 2 of 2 belongs to
// no transfer and reports 0, until the next 1 opens transfer 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, Transfers,
    testing::Values(
        TransferCase{"complete_twice", {{3, 1}, {3, 2}, {3, 3}, {3, 1}, {3, 2}, {3, 3}},
                     {1, 1, 1, 2, 2, 2}, {1, 2, 3, 1, 2, 3},
                     {false, false, true, false, false, true}},
        TransferCase{"total_one", {{1, 1}, {1, 1}}, {1, 2}, {1, 1}, {true, true}},
        TransferCase{"gap_inside", {{3, 1}, {3, 3}}, {1, 1}, {1, 2}, {false, false}},
        TransferCase{"repeat_inside", {{3, 1}, {3, 2}, {3, 2}, {3, 3}}, {1, 1, 1, 1},
                     {1, 2, 3, 4}, {false, false, false, false}},
        TransferCase{"range_inside", {{3, 1}, {3, 2}, {3, 0}, {3, 3}}, {1, 1, 1, 1},
                     {1, 2, 3, 4}, {false, false, false, false}},
        TransferCase{"cut_by_a_new_one", {{3, 1}, {3, 2}, {3, 1}, {3, 2}, {3, 3}},
                     {1, 1, 2, 2, 2}, {1, 2, 1, 2, 3}, {false, false, false, false, true}},
        TransferCase{"repeated_one_starts_again", {{3, 1}, {3, 1}, {3, 2}, {3, 3}},
                     {1, 2, 2, 2}, {1, 1, 2, 3}, {false, false, false, true}},
        TransferCase{"cut_by_a_total_change", {{3, 1}, {3, 2}, {4, 3}, {4, 4}, {4, 1}},
                     {1, 1, 2, 2, 3}, {1, 2, 1, 2, 1}, {false, false, false, false, false}},
        TransferCase{"joined_half_way", {{3, 2}, {3, 3}, {3, 1}}, {1, 1, 2}, {1, 2, 1},
                     {false, false, false}},
        TransferCase{"straggler_after_the_end", {{2, 1}, {2, 2}, {2, 2}, {2, 1}}, {1, 1, 0, 2},
                     {1, 2, 0, 1}, {false, true, false, false}},
        TransferCase{"none_without_total", {{0, 1}, {0, 2}}, {0, 0}, {0, 0}, {false, false}}),
    [](const testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.pszName); });

// A connection's end cuts its open transfer: the last word on it was "not complete", and the
// next connection's table starts afresh.
TEST(StreamTable, TransferCutByTheConnectionsEnd)
{
    StreamTable table;
    CheckPackage(table, 3, 1);
    const PackageCheck last = CheckPackage(table, 3, 2);
    EXPECT_EQ(last.nTransfer, 1u);
    EXPECT_FALSE(last.bTransferComplete);
    table.Reset();
    // The last number of the total, yet not complete: the table no longer knows packages 1 and 2.
    // The transfer count has started at 1 again too.
    const PackageCheck next = CheckPackage(table, 3, 3);
    EXPECT_EQ(next.result, R::First);
    EXPECT_EQ(next.nTransfer, 1u);
    EXPECT_FALSE(CheckPackage(table, 3, 1).bTransferComplete);
}

TEST(PackageCheck, ResultWordsReadBack)
{
    for (const R result : {R::First, R::Ok, R::Repeat, R::Range, R::Total, R::Gap, R::Back}) {
        // None is not among the words tried, so a parse that succeeds without setting the value is
        // caught.
        R read = R::None;
        ASSERT_TRUE(ParseCheckResult(CheckResultText(result), read));
        EXPECT_EQ(read, result);
    }
    R read = R::None;
    EXPECT_FALSE(ParseCheckResult("", read));
    EXPECT_FALSE(ParseCheckResult("Gap", read));
}

}  // namespace
