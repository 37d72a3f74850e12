#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// Row by row, each shown short when it differs: a 1500-byte package makes a long row.
inline void ExpectRows(const std::vector<std::string>& rows,
                       const std::vector<std::string>& expected)
{
    EXPECT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < std::min(rows.size(), expected.size()); ++i)
        EXPECT_TRUE(rows[i] == expected[i])
            << "row " << i << ": " << rows[i].substr(0, 80) << "... (" << rows[i].size()
            << " characters) instead of " << expected[i].substr(0, 80) << "... ("
            << expected[i].size() << ")";
}
