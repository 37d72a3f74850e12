// SPDX-License-Identifier: GPL-3.0-or-later
#include "console/ConsoleClientLines.h"

#include <algorithm>

#include "console/ConsoleWriter.h"
#include "protocol/HexGroups.h"

namespace {

constexpr std::size_t kUnfinishedShown = 32;

}  // namespace

void CConsoleClientLines::Opened(std::uint64_t nConnection, const PackageSender& sender,
                                 std::int64_t)
{
    m_writer.Queue(CConsoleWriter::Stream::Err,
                   "Client " + std::to_string(nConnection) + " connected: " + SenderText(sender));
}

void CConsoleClientLines::Closed(const ConnectionEnd& end)
{
    m_writer.Queue(CConsoleWriter::Stream::Err, LeftLine(end));
}

std::string CConsoleClientLines::LeftLine(const ConnectionEnd& end)
{
    std::string line = "Client " + std::to_string(end.nConnection) + " left: " +
                       std::to_string(end.totals.nPackages) + " packages, " +
                       std::to_string(end.totals.nBytesIn) + " bytes";
    const CheckCounts& checks = end.totals.checks;
    if (checks.nMissing > 0 || checks.nRepeats > 0)
        line += "; " + std::to_string(checks.nMissing) + " missing, " +
                std::to_string(checks.nRepeats) + " repeated";
    if (end.nUnfinished == 0)
        return line;
    line += "; " + std::to_string(end.nUnfinished) + " unfinished bytes:";
    const std::size_t nShown = std::min(end.nUnfinished, kUnfinishedShown);
    for (std::size_t i = 0; i < nShown; ++i) {
        line += ' ';
        line.append(kByteGroups[end.pUnfinished[i]].data() + 1, 2);
    }
    if (end.nUnfinished > nShown)
        line += " ...";
    return line;
}
