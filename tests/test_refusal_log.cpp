// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>

#include "server/RefusalLog.h"

namespace {

PackageSender Sender(const char* szText)
{
    PackageSender sender;
    EXPECT_TRUE(ParseSenderText(szText, sender)) << szText;
    return sender;
}

// One entry a second for each address; the refusals between two entries are counted in the
// second, whatever port they came from.
TEST(RefusalLog, OneEntryASecondPerAddressWithTheRestCounted)
{
    RefusalLog log;
    const std::uint64_t t0 = 5'000'000;
    EXPECT_EQ(log.Refused(Sender("10.9.9.9:40000"), t0),
              "Connection refused by the allow-list from 10.9.9.9:40000");
    for (int i = 1; i <= 999; ++i)
        EXPECT_EQ(log.Refused(Sender("10.9.9.9:40001"), t0 + i), "") << i;
    EXPECT_EQ(log.Refused(Sender("[fd00::1]:7"), t0 + 500),
              "Connection refused by the allow-list from [fd00::1]:7")
        << "another address has its own second";
    EXPECT_EQ(log.Refused(Sender("10.9.9.9:40002"), t0 + 1000),
              "Connection refused by the allow-list from 10.9.9.9:40002 (and 999 more from "
              "10.9.9.9 since the last entry)");
    EXPECT_EQ(log.Refused(Sender("10.9.9.9:40003"), t0 + 1999), "");
    EXPECT_EQ(log.Refused(Sender("10.9.9.9:40004"), t0 + 5000),
              "Connection refused by the allow-list from 10.9.9.9:40004 (and 1 more from "
              "10.9.9.9 since the last entry)");
    EXPECT_EQ(log.Refused(Sender("10.9.9.9:40005"), t0 + 7000),
              "Connection refused by the allow-list from 10.9.9.9:40005");
}

TEST(RefusalLog, ManyAddressesAreForgottenOnceQuiet)
{
    RefusalLog log;
    for (std::uint32_t i = 0; i < 10000; ++i) {
        const PackageSender sender{0x0A000000 + i, 1};
        EXPECT_FALSE(log.Refused(sender, 1000 + i).empty()) << i;
    }
    // Long after, the first address is logged again at once.
    EXPECT_EQ(log.Refused(PackageSender{0x0A000000, 2}, 100000),
              "Connection refused by the allow-list from 10.0.0.0:2");
}

}  // namespace
