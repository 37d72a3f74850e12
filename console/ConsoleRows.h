#pragma once

// Threads: any; pure code, no lock.

#include <string>

#include "protocol/RowTexts.h"

struct PackageRecord;

enum class ConsoleFormat { Tsv, Csv, Jsonl };

// One package row as the console prints it, without its line break, in `line` (emptied
// first; its storage is kept from row to row).
class CConsoleRows {
public:
    explicit CConsoleRows(ConsoleFormat format) : m_format(format) {}

    // The line that comes before the first row, if the format has one.
    bool HeadingLine(std::string& line) const;
    void RowLine(std::string& line, const PackageRecord& record);

private:
    void TsvLine(std::string& line, const PackageRecord& record);
    void JsonLine(std::string& line, const PackageRecord& record);

    const ConsoleFormat m_format;
    wchar_t pTempBuf[kTextBufSize];
};
