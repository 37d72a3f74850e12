// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class PackageLayouts;
struct PackageRecord;

// Texts of a package row outside the table: the cells as UTF-8, the arrival time, and the
// CSV lines that "Save Rows As..." and the console's csv format both write.

// Appends the UTF-8 form of `c`; a value that is no Unicode character becomes U+FFFD.
void AppendUtf8(std::string& out, char32_t c);
// The cell text as UTF-8, unescaped (the tag's bytes are Latin-1 characters).
std::string Utf8FromWide(std::wstring_view text);

// Local time: "2026-12-21 11:28:54.123".
std::string ArrivalTimeText(std::int64_t nMs);
// ISO 8601, local time with its offset: "2026-12-21T11:28:54.123+01:00".
std::string ArrivalTimeIso(std::int64_t nMs);

// RFC 4180: a field holding a comma, a double quote, CR or LF is quoted, its quotes doubled.
void AppendCsvField(std::string& line, std::string_view utf8);
// The eight column headings, then "Sender", "Arrival time" and "Connection", "Values" with
// layouts, then "Check" and "Missing"; ends with CRLF.
std::string CsvHeadingLine(bool bValues = false);
// The eight cell texts, the sender, the ISO arrival time and the connection's number, with
// `pLayouts` the values ("temp=21.5 C state=on"), then the check's result word and the
// numbers it missed; ends with CRLF.
std::string CsvRecordLine(const PackageRecord& record, const PackageLayouts* pLayouts = nullptr);
// One JSON object, without a line break: index, type, total_length, tag, total, current,
// data_length, data (the kept bytes as hex digits), sender and the ISO arrival time, the
// check's "check" and "missing" when the package was checked, and with `pLayouts`
// "values": {"temp": 21.5, "state": "on"} when a layout applies (numbers as numbers, names
// and texts as strings, a field past the kept data null).
std::string JsonRecordLine(const PackageRecord& record, const PackageLayouts* pLayouts = nullptr);
