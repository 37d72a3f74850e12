// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: any; pure code, no lock.

#include <memory>
#include <string>

#include "protocol/RowTexts.h"

class PackageLayouts;
struct PackageRecord;

enum class ConsoleFormat { Tsv, Csv, Jsonl };

// One package row as the console prints it, without its line break, in `line` (emptied
// first; its storage is kept from row to row). With layouts, csv and jsonl rows carry the
// values of the data bytes too; tsv rows stay as the table shows them.
class CConsoleRows {
public:
    explicit CConsoleRows(ConsoleFormat format, std::shared_ptr<const PackageLayouts> pLayouts = nullptr)
        : m_format(format), m_pLayouts(std::move(pLayouts))
    {
    }

    // The line that comes before the first row, if the format has one.
    bool HeadingLine(std::string& line) const;
    void RowLine(std::string& line, const PackageRecord& record);

    // Whether the format's line is the Index and then a tail made from the package's bytes
    // alone, which may be made beforehand, on any thread.
    bool HasTail() const { return m_format == ConsoleFormat::Tsv; }
    // That tail for the package whose header and kept data `pPackage` holds, appended to
    // `text`; RowLine's line is the Index's digits and then this.
    static void AppendTail(std::string& text, const unsigned char* pPackage);

private:
    void TsvLine(std::string& line, const PackageRecord& record);
    static void AppendTsvTail(std::string& line, const PackageRecord& record);
    void JsonLine(std::string& line, const PackageRecord& record);

    const ConsoleFormat m_format;
    const std::shared_ptr<const PackageLayouts> m_pLayouts;
    wchar_t pTempBuf[kTextBufSize];
};
