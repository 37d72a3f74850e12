// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What the JSON files the program reads (response rules, layouts) share: a fault is told in
// one line naming the file, what is wrong and where, a JSON pointer to the value or the line
// and column of a syntax error.

// A fault in a file's content, at the JSON pointer of the value that holds it.
struct JsonFault {
    std::string where;
    std::string what;
};

[[noreturn]] void FailAt(const std::string& where, const std::string& what);

// Parses `text` and hands its root to `read`, which refuses what it cannot take with FailAt.
// False with one line in `error`: "NAME: /pointer: what", or "NAME: line L, column C: not
// valid JSON: ...".
bool ReadJsonText(const std::string& text, const std::string& name,
                  const std::function<void(const nlohmann::json&)>& read, std::string& error);

// Values the files share.
std::uint16_t JsonUint16(const nlohmann::json& value, const std::string& where);
// Pairs of hex digits; spaces may stand between the pairs.
std::vector<unsigned char> JsonHexBytes(const nlohmann::json& value, const std::string& where);
// The text's characters as bytes; each must be one of U+0000 to U+00FF, as tags hold them.
std::string Latin1FromUtf8(const std::string& text, const std::string& where);
