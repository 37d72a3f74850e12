// SPDX-License-Identifier: GPL-3.0-or-later
#include "console/ConsoleRows.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "protocol/ConsoleText.h"
#include "protocol/HexGroups.h"
#include "protocol/PackageRecord.h"
#include "protocol/RowExport.h"

namespace {

void AppendNumber(std::string& line, long value)
{
    char szNumber[24];
    const auto result = std::to_chars(szNumber, szNumber + sizeof szNumber, value);
    // to_chars writes no terminating zero, so the end pointer it returns marks the length.
    line.append(szNumber, result.ptr);
}

// The tag cell's text: up to the first zero byte, at most kTagTextMax bytes.
std::string_view TagBytes(const PackageHeader& header)
{
    const char* pTag = reinterpret_cast<const char*>(header.tagName);
    // A tag that fills its field has no zero byte, so the search is bounded. The view points into
    // `header`, which must outlive it.
    const void* pZero = std::memchr(pTag, 0, kTagTextMax);
    return {pTag, pZero != nullptr ? static_cast<const char*>(pZero) - pTag : kTagTextMax};
}

// The data cell's "<XX>" groups, and "..." after them when the package held more.
void AppendDataGroups(std::string& line, const PackageRecord& record)
{
    const std::size_t nData = record.KeptDataLength();
    const unsigned char* data = record.Data();
    const std::size_t nOld = line.size();
    // Grown once to the final size, so the loop copies each group into place without reallocating.
    line.resize(nOld + nData * sizeof(ByteGroup));
    char* p = line.data() + nOld;
    for (std::size_t i = 0; i < nData; ++i, p += sizeof(ByteGroup))
        std::memcpy(p, kByteGroups[data[i]].data(), sizeof(ByteGroup));
    // Exactly kMaxDataInBuf bytes get no dots; one more does.
    if (record.DataLength() > kMaxDataInBuf)
        line += "...";
}


// A CSV line ends with CRLF; the writer adds the LF.
void DropLineFeed(std::string& line)
{
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
}

}  // namespace

bool CConsoleRows::HeadingLine(std::string& line) const
{
    if (m_format != ConsoleFormat::Csv)
        return false;
    line = CsvHeadingLine(m_pLayouts != nullptr);
    DropLineFeed(line);
    return true;
}

void CConsoleRows::RowLine(std::string& line, const PackageRecord& record)
{
    switch (m_format) {
    case ConsoleFormat::Tsv: TsvLine(line, record); return;
    case ConsoleFormat::Csv:
        line = CsvRecordLine(record, m_pLayouts.get());
        DropLineFeed(line);
        return;
    case ConsoleFormat::Jsonl: JsonLine(line, record); return;
    }
}

// Written straight as UTF-8: only the tag can hold more than ASCII.
void CConsoleRows::TsvLine(std::string& line, const PackageRecord& record)
{
    line.clear();
    AppendNumber(line, record.nPackageIndex);
    AppendTsvTail(line, record);
}

void CConsoleRows::AppendTail(std::string& text, const unsigned char* pPackage)
{
    PackageRecord record;
    record.pBytes = pPackage;
    AppendTsvTail(text, record);
}

void CConsoleRows::AppendTsvTail(std::string& line, const PackageRecord& record)
{
    const PackageHeader header = record.Header();
    line += '\t';
    AppendNumber(line, header.type);
    line += '\t';
    AppendNumber(line, header.dataLength + static_cast<long>(kHeaderSize));
    line += '\t';
    AppendConsoleLatin1(line, TagBytes(header));
    line += '\t';
    AppendNumber(line, header.totalPackages);
    line += '\t';
    AppendNumber(line, header.currentPackage);
    line += '\t';
    AppendNumber(line, header.dataLength);
    line += '\t';
    AppendDataGroups(line, record);
}

void CConsoleRows::JsonLine(std::string& line, const PackageRecord& record)
{
    line = JsonRecordLine(record, m_pLayouts.get());
}
