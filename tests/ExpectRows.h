// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty row: "a\n\nb\n" gives "a", "", "b".
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Row by row, each shown short when it differs: a 1500-byte package makes a long row.
inline void ExpectRows(const std::vector<std::string>& rows,
                       const std::vector<std::string>& expected)
{
    EXPECT_EQ(rows.size(), expected.size());
    // The size check does not stop the test, so the shorter length bounds the index.
    for (std::size_t i = 0; i < std::min(rows.size(), expected.size()); ++i)
        EXPECT_TRUE(rows[i] == expected[i])
            << "row " << i << ": " << rows[i].substr(0, 80) << "... (" << rows[i].size()
            << " characters) instead of " << expected[i].substr(0, 80) << "... ("
            << expected[i].size() << ")";
}
