// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>

#include "protocol/PackageHeader.h"

inline constexpr int kColumnCount = 8;
// The package table's column headings, in column order.
inline constexpr const char* kColumnHeadings[kColumnCount] = {
    "Index",         "Type",            "Total length of package", "Tag name",
    "Total package", "Current package", "Length of data",          "Data in hex"};
inline constexpr int kTagColumn = 3;
inline constexpr std::size_t kTextBufSize = 4096;  // pTempBuf: 4095 characters and the terminator
inline constexpr std::size_t kByteTextSize = 5;    // szTemp: one "<XX>" group and the terminator
inline constexpr std::size_t kTagTextMax = 15;     // the sixteenth tag byte is never shown

// Renders the text of cell `nColumn` (0 to 7) of a package row into `pTempBuf`, which holds
// kTextBufSize wide characters, and returns the text's length. `data` points at byte 24 of
// `buf`; at most kMaxDataInBuf bytes of it are read. A package that announces more data than
// `buf` holds shows its first kMaxDataInBuf bytes followed by "...".
std::size_t RenderPackageCell(wchar_t* pTempBuf, int nColumn, int nPackageIndex,
                              const PackageHeader& header, const unsigned char* data);

// Writes `value` as plain signed decimal and a terminator into `pTempBuf`; returns the text's
// length. Every number of a row is shown this way, the 16-bit fields widened without sign.
std::size_t FormatNumber(wchar_t* pTempBuf, long value);

// The interval label's text, "Interval: 100ms", and a terminator into `pTempBuf` of at least
// kIntervalTextSize characters; returns the text's length.
inline constexpr std::size_t kIntervalTextSize = 40;
std::size_t FormatIntervalText(wchar_t* pTempBuf, int nIntervalMs);
