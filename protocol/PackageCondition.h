// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/PackageRecord.h"

// A "when" of a rules or layouts file: the package's type, tag, sender and data prefix, each
// tested only when given.
struct PackageCondition {
    bool bType = false;
    std::uint16_t nType = 0;
    bool bTag = false;
    std::string tag;  // the tag's bytes before the first zero
    bool bSender = false;
    PackageSender sender;  // its port counts only when bPort
    bool bPort = false;
    std::vector<unsigned char> dataPrefix;

    // Reads a "when" object at JSON pointer `where`; refuses what it cannot take with FailAt.
    void Parse(const nlohmann::json& when, const std::string& where);
    // `pBytes`: the header and the kept data bytes.
    bool Matches(const unsigned char* pBytes, const PackageSender& sender) const;
    // "type 3, tag "pump"", or "every package".
    std::string Describe() const;
};

// The tag bytes of a header before its first zero.
std::string_view TagBefore0(const unsigned char* pBytes);
