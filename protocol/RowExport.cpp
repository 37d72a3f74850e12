// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/RowExport.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "protocol/HexGroups.h"
#include "protocol/LayoutValues.h"
#include "protocol/PackageLayouts.h"
#include "protocol/PackageRecord.h"
#include "protocol/RowTexts.h"

namespace {

// The kept data bytes as hex digits without separators: "000AFF".
std::string DataHex(const PackageRecord& record)
{
    const std::size_t nData = record.KeptDataLength();
    const unsigned char* data = record.Data();
    // Sized up front, two digits per byte, and filled in place. Only kept bytes are written, so
    // 1500 stated bytes with 1000 kept give 2000 digits.
    std::string hex(nData * 2, '\0');
    // The first character of a table entry is skipped; the two after it are the digits.
    for (std::size_t i = 0; i < nData; ++i)
        std::memcpy(hex.data() + 2 * i, kByteGroups[data[i]].data() + 1, 2);
    return hex;
}

// A JSON string of UTF-8 text, or with `bLatin1` of bytes that are Latin-1 characters.
void AppendJsonString(std::string& line, std::string_view text, bool bLatin1)
{
    line += '"';
    for (const char c : text) {
        // Plain char may be signed; without the cast, bytes from 0x80 on would compare as negative
        // and be taken for control characters.
        const auto b = static_cast<unsigned char>(c);
        if (b == '"' || b == '\\') {
            line += '\\';
            line += c;
        } else if (b < 0x20) {
            char szEscape[8];
            std::snprintf(szEscape, sizeof szEscape, "\\u%04x", b);
            line += szEscape;
        } else if (b >= 0x80 && bLatin1) {
            // A Latin-1 byte has the same number as its code point, so 0xE9 is written as C3 A9.
            // Without bLatin1 the byte is already part of a UTF-8 sequence and goes through
            // unchanged.
            AppendUtf8(line, b);
        } else {
            line += c;
        }
    }
    line += '"';
}

// "values":{...}: numbers as JSON numbers, words and texts as strings (the text's bytes as
// Latin-1 characters, unescaped, as the tag), null for a field past the kept data. Written
// straight into the line: a JSON object per row cost the jsonl flood a fifth of its rate.
void AppendJsonValues(std::string& line, const PackageLayout& layout, const PackageRecord& record)
{
    line += "\"values\":{";
    for (const LayoutField& field : layout.fields) {
        // Compares addresses to find the first field, which is the only one without a comma before
        // it.
        if (&field != &layout.fields.front())
            line += ',';
        AppendJsonString(line, field.name, false);
        line += ':';
        const FieldValue value = DecodeField(field, record.Data(), record.KeptDataLength());
        switch (value.kind) {
        case FieldValue::Kind::None: line += "null"; break;
        case FieldValue::Kind::Unsigned: line += std::to_string(value.nUnsigned); break;
        case FieldValue::Kind::Signed: line += std::to_string(value.nSigned); break;
        // JSON has no way to write infinity or NaN, so those become null. Other values use the
        // text that DecodeField made.
        case FieldValue::Kind::Real: line += std::isfinite(value.dReal) ? value.text : "null"; break;
        case FieldValue::Kind::Text: AppendJsonString(line, value.text, true); break;
        case FieldValue::Kind::Name:
        case FieldValue::Kind::Hex: AppendJsonString(line, value.text, false); break;
        }
    }
    line += '}';
}

struct LocalMs {
    std::tm tm{};
    int nMs = 0;
};

// Splits into whole seconds and 0 to 999 milliseconds, also for times before the epoch.
LocalMs ToLocal(std::int64_t nMs)
{
    LocalMs local;
    std::int64_t nSeconds = nMs / 1000;
    local.nMs = static_cast<int>(nMs % 1000);
    // Division rounds toward zero, so -1500 first gives -1 s and -500 ms; this makes it -2 s and
    // 500 ms, the same moment.
    if (local.nMs < 0) {
        local.nMs += 1000;
        --nSeconds;
    }
    const std::time_t t = static_cast<std::time_t>(nSeconds);
    ::localtime_r(&t, &local.tm);
    return local;
}

// The milliseconds are added at the end, so the format has to end with the seconds.
std::string FormatLocal(std::int64_t nMs, const char* pszFormat)
{
    const LocalMs local = ToLocal(nMs);
    char szDate[64];
    std::strftime(szDate, sizeof szDate, pszFormat, &local.tm);
    char szMs[8];
    std::snprintf(szMs, sizeof szMs, ".%03d", local.nMs);
    return std::string(szDate) + szMs;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t c)
{
    // Surrogates and values past the last code point have no UTF-8 form; they become the
    // replacement character, so the output stays valid.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Three bytes with 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Takes each wchar_t as one whole code point, which holds where wchar_t has 32 bits, as on Linux.
// Surrogate pairs are not joined.
std::string Utf8FromWide(std::wstring_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const wchar_t wc : text)
        AppendUtf8(out, static_cast<char32_t>(wc));
    return out;
}

std::string ArrivalTimeText(std::int64_t nMs)
{
    return FormatLocal(nMs, "%Y-%m-%d %H:%M:%S");
}

std::string ArrivalTimeIso(std::int64_t nMs)
{
    const LocalMs local = ToLocal(nMs);
    // The zone offset at that very moment, daylight saving included, from seconds to minutes.
    const long nOffset = local.tm.tm_gmtoff / 60;
    // The sign is printed on its own, so hours and minutes must both be positive: -210 minutes
    // gives "-03:30".
    const long nAbs = nOffset < 0 ? -nOffset : nOffset;
    char szZone[32];
    std::snprintf(szZone, sizeof szZone, "%c%02ld:%02ld", nOffset < 0 ? '-' : '+', nAbs / 60,
                  nAbs % 60);
    return FormatLocal(nMs, "%Y-%m-%dT%H:%M:%S") + szZone;
}

// Quotes a field only when it holds a comma, a quote or a line break. Quotes inside are doubled:
// a"b becomes "a""b".
void AppendCsvField(std::string& line, std::string_view utf8)
{
    if (utf8.find_first_of(",\"\r\n") == std::string_view::npos) {
        line += utf8;
        return;
    }
    line += '"';
    for (const char c : utf8) {
        if (c == '"')
            line += '"';
        line += c;
    }
    line += '"';
}

// The columns must stay in step with CsvRecordLine: bValues has to be true exactly when that is
// given layouts.
std::string CsvHeadingLine(bool bValues)
{
    std::string line;
    for (int nColumn = 0; nColumn < kColumnCount; ++nColumn) {
        AppendCsvField(line, kColumnHeadings[nColumn]);
        line += ',';
    }
    line += bValues ? "Sender,Arrival time,Connection,Values,Check,Missing\r\n"
                    : "Sender,Arrival time,Connection,Check,Missing\r\n";
    return line;
}

std::string CsvRecordLine(const PackageRecord& record, const PackageLayouts* pLayouts)
{
    // One buffer per thread, reused for each cell, so threads can export at the same time.
    static thread_local wchar_t pTempBuf[kTextBufSize];
    std::string line;
    for (int nColumn = 0; nColumn < kColumnCount; ++nColumn) {
        const std::size_t nLen = RenderRecordCell(pTempBuf, nColumn, record);
        AppendCsvField(line, Utf8FromWide(std::wstring_view(pTempBuf, nLen)));
        line += ',';
    }
    AppendCsvField(line, SenderText(record.sender));
    line += ',';
    AppendCsvField(line, ArrivalTimeIso(record.nArrivalMs));
    line += ',';
    line += std::to_string(record.nConnection);
    // The cell depends on layouts being given, not on one matching, so each row of a file has the
    // same number of columns.
    if (pLayouts != nullptr) {
        line += ',';
        AppendCsvField(line, ValuesText(pLayouts->Match(record), record));
    }
    line += ',';
    // A package read back from a file from before the checks leaves both cells empty.
    if (record.check.result != CheckResult::None) {
        line += CheckResultText(record.check.result);
        line += ',';
        line += std::to_string(record.check.nMissing);
    } else {
        // Just the comma between the two empty cells, so the column count stays the same.
        line += ',';
    }
    line += "\r\n";
    return line;
}

// U+0085, U+2028 and U+2029 are valid raw in a JSON string, but line readers split on them;
// escaped they are the same value. Only strings can hold them, so replacing the bytes is safe.
static void EscapeLineSeparators(std::string& line)
{
    static constexpr struct {
        std::string_view raw;
        std::string_view escaped;
    } kSeparators[] = {{"\xC2\x85", "\\u0085"},
                       {"\xE2\x80\xA8", "\\u2028"},
                       {"\xE2\x80\xA9", "\\u2029"}};
    for (const auto& separator : kSeparators) {
        // Goes on after the inserted escape, since the line has grown by then. UTF-8 lead bytes
        // differ from continuation bytes, so a match cannot start inside another character.
        for (std::size_t i = line.find(separator.raw); i != std::string::npos;
             i = line.find(separator.raw, i + separator.escaped.size()))
            line.replace(i, separator.raw.size(), separator.escaped);
    }
}

// Returns one JSON object without a line end, unlike CsvRecordLine, so the caller has to add it.
std::string JsonRecordLine(const PackageRecord& record, const PackageLayouts* pLayouts)
{
    constexpr int kTagColumn = 3;
    static thread_local wchar_t pTempBuf[kTextBufSize];
    const PackageHeader header = record.Header();
    const std::size_t nTagLen = RenderRecordCell(pTempBuf, kTagColumn, record);
    // The ordered variant writes the keys in the order they are set here; the plain one would sort
    // them.
    nlohmann::ordered_json row;
    row["index"] = record.nPackageIndex;
    row["type"] = header.type;
    // The length the header states, not the kept one; "data_kept" further down tells how much of
    // it "data" holds.
    row["total_length"] = header.dataLength + kHeaderSize;
    row["tag"] = Utf8FromWide(std::wstring_view(pTempBuf, nTagLen));
    row["total"] = header.totalPackages;
    row["current"] = header.currentPackage;
    row["data_length"] = header.dataLength;
    row["data"] = DataHex(record);
    row["data_kept"] = record.KeptDataLength();
    row["sender"] = SenderText(record.sender);
    row["time"] = ArrivalTimeIso(record.nArrivalMs);
    row["connection"] = record.nConnection;
    // A package read back from a session file no longer knows its place on its connection.
    if (record.nConnectionPackage != 0)
        row["connection_package"] = record.nConnectionPackage;
    if (record.check.result != CheckResult::None) {
        row["check"] = CheckResultText(record.check.result);
        row["missing"] = record.check.nMissing;
    }
    std::string line = row.dump();
    if (const PackageLayout* pLayout = pLayouts != nullptr ? pLayouts->Match(record) : nullptr) {
        // Reopens the finished object: its closing brace becomes a comma, the values follow, and a
        // new brace closes it. This works because the row already has members. Without a matching
        // layout there is no "values" key.
        line.back() = ',';
        AppendJsonValues(line, *pLayout, record);
        line += '}';
    }
    // Has to come last, so that separators in the values are escaped as well.
    EscapeLineSeparators(line);
    return line;
}
