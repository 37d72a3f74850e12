// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

#include <cstddef>

struct PackageLayout;
struct PackageRecord;

// Texts of a package row's record for the window: tooltip, clipboard and details.

// "127.0.0.1:45174 · 2026-12-21 11:28:54.123", the time local.
QString SenderAndTimeText(const PackageRecord& record);
// The kept data bytes, printable ASCII as it is and every other byte as "·". Cut to the first
// `nMax` bytes, with "…", when there are more.
QString DataAsText(const PackageRecord& record, std::size_t nMax = static_cast<std::size_t>(-1));
// "00 0A FF".
QString DataAsHex(const PackageRecord& record);
// The 16 tag bytes up to the first zero, escaped as a tsv row writes the tag: Latin-1 letters
// as they are, a tab as "\t", other control bytes as "\xNN".
QString WholeTagText(const PackageRecord& record);
// Sender and time; in the tag column the whole tag; then the first 64 data bytes as text.
QString RecordToolTip(const PackageRecord& record, int nColumn);
// "Package 9 from 127.0.0.1:45174 · 2026-12-21 11:28:54.123".
QString RecordDetailsTitle(const PackageRecord& record);
// Sender, time, every header field in decimal and hex, the tag bytes, the values of
// `pLayout`'s fields when one applies, and a hex dump.
QString RecordDetailsText(const PackageRecord& record, const PackageLayout* pLayout = nullptr);
// One line per field of `layout`: name, offset, type, its bytes in hex and its value; a field
// past the kept data shows the bytes that are there and no value.
QStringList RecordValueLines(const PackageRecord& record, const PackageLayout& layout);
