/*
 * Formats a package record as one line of tab-separated cells, CSV or JSON, according to m_format,
 * and leaves the final line feed to whoever writes the line. The tab and JSON forms render cells
 * into pTempBuf, which the next cell overwrites, so a cell has to be used up before the next is
 * rendered.
 */
#include "ConsoleRows.h"

#include <nlohmann/json.hpp>

#include "ConsoleText.h"
#include "PackageRecord.h"
#include "RowExport.h"

namespace {

// The kept data bytes as hex digits without separators: "000AFF".
std::string DataHex(const PackageRecord& record)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const std::size_t nData = record.KeptDataLength();
    const unsigned char* data = record.Data();
    // Two digits per byte, sized in advance: 0x0A gives '0' from its high half and 'A' from its
    // low one. No data gives an empty string.
    std::string hex(nData * 2, '\0');
    for (std::size_t i = 0; i < nData; ++i) {
        hex[2 * i] = kDigits[data[i] >> 4];
        hex[2 * i + 1] = kDigits[data[i] & 0x0F];
    }
    return hex;
}

// A CSV line ends with CRLF; the writer adds the LF.
void DropLineFeed(std::string& line)
{
    // "a,b\r\n" becomes "a,b\r"; keeping the '\n' would print an empty line after each row.
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
}

}  // namespace

bool CConsoleRows::HeadingLine(std::string& line) const
{
    // On false, `line` is left untouched.
    if (m_format != ConsoleFormat::Csv)
        return false;
    line = CsvHeadingLine();
    DropLineFeed(line);
    return true;
}

void CConsoleRows::RowLine(std::string& line, const PackageRecord& record)
{
    switch (m_format) {
    case ConsoleFormat::Tsv: TsvLine(line, record); return;
    case ConsoleFormat::Csv:
        line = CsvRecordLine(record);
        DropLineFeed(line);
        return;
    case ConsoleFormat::Jsonl: JsonLine(line, record); return;
    }
}

void CConsoleRows::TsvLine(std::string& line, const PackageRecord& record)
{
    line.clear();
    for (int nColumn = 0; nColumn < kColumnCount; ++nColumn) {
        if (nColumn > 0)
            line += '\t';
        const std::size_t nLen = RenderRecordCell(pTempBuf, nColumn, record);
        AppendConsoleText(line, std::wstring_view(pTempBuf, nLen));
    }
}

void CConsoleRows::JsonLine(std::string& line, const PackageRecord& record)
{
    // Counted from 0, so the tag is the fourth cell and reads the same as in the tab-separated
    // form.
    constexpr int kTagColumn = 3;
    const PackageHeader header = record.Header();
    const std::size_t nTagLen = RenderRecordCell(pTempBuf, kTagColumn, record);
    // The ordered variant keeps the keys in the order of insertion; plain json would sort them.
    nlohmann::ordered_json row;
    row["index"] = record.nPackageIndex;
    row["type"] = header.type;
    row["total_length"] = header.dataLength + kHeaderSize;
    row["tag"] = Utf8FromWide(std::wstring_view(pTempBuf, nTagLen));
    row["total"] = header.totalPackages;
    row["current"] = header.currentPackage;
    row["data_length"] = header.dataLength;
    // Holds the kept bytes only, so it can be shorter than data_length says.
    row["data"] = DataHex(record);
    row["sender"] = SenderText(record.sender);
    row["time"] = ArrivalTimeIso(record.nArrivalMs);
    // Without an indent argument dump writes no line breaks. It throws on strings that are not
    // valid UTF-8.
    line = row.dump();
}
