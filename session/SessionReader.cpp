#include "session/SessionReader.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "session/SessionFilter.h"

namespace {

constexpr const char* kRowColumns =
    "SELECT p.seq, p.connection, c.sender, p.arrival_us, p.row_index, p.type, p.tag, p.total, "
    "p.current, p.data_length, p.data FROM packages p "
    "LEFT JOIN connections c ON c.connection = p.connection ";

PackageSender SenderFromText(const std::string& text)
{
    PackageSender sender;
    const std::size_t nColon = text.rfind(':');
    in_addr addr{};
    if (nColon == std::string::npos || inet_pton(AF_INET, text.substr(0, nColon).c_str(), &addr) != 1)
        return sender;
    sender.nAddress = ntohl(addr.s_addr);
    sender.nPort = static_cast<std::uint16_t>(std::atoi(text.c_str() + nColon + 1));
    return sender;
}

}  // namespace

void BindFilterValues(SqliteStatement& stmt, const SessionFilter& filter, int nFirst)
{
    int nParam = nFirst;
    for (const FilterValue& value : filter.values) {
        switch (value.kind) {
        case FilterValue::Kind::Int: stmt.Bind(nParam++, value.nValue); break;
        case FilterValue::Kind::Blob: stmt.Bind(nParam++, value.bytes.data(), value.bytes.size()); break;
        case FilterValue::Kind::Text: stmt.BindText(nParam++, value.bytes); break;
        }
    }
}

PackageRecord HistoryRow::Record() const
{
    PackageRecord record;
    record.nPackageIndex = nRowIndex;
    record.nConnection = nConnection;
    record.sender = SenderFromText(sender);
    record.nArrivalUs = nArrivalUs;
    record.nArrivalMs = nArrivalUs / 1000;
    record.pBytes = bytes.data();
    return record;
}

bool SessionReader::Open(const std::string& path)
{
    m_path = path;
    if (!m_db.Open(path, false))
        return false;
    const std::string range = std::string(kRowColumns) + "WHERE p.seq BETWEEN ? AND ? ORDER BY p.seq";
    const std::string bySeq = std::string(kRowColumns) + "WHERE p.seq = ?";
    if (m_range.Prepare(m_db, range.c_str()) && m_bySeq.Prepare(m_db, bySeq.c_str()))
        return true;
    m_db.Close();
    return false;
}

std::int64_t SessionReader::SingleNumber(const char* pszSql)
{
    SqliteStatement stmt(m_db, pszSql);
    return stmt.IsValid() && stmt.Step() ? stmt.Int(0) : 0;
}

std::int64_t SessionReader::LastSeq()
{
    return SingleNumber("SELECT coalesce(max(seq), 0) FROM packages");
}

std::int64_t SessionReader::NotKept()
{
    return SingleNumber("SELECT coalesce(sum(packages), 0) FROM gaps");
}

std::int64_t SessionReader::StartUs()
{
    return SingleNumber("SELECT coalesce((SELECT min(started_us) FROM runs), "
                        "(SELECT min(opened_us) FROM connections), 0)");
}

bool SessionReader::MatchingSeqs(const SessionFilter& filter, std::int64_t nAfterSeq,
                                  std::vector<std::int64_t>& seqs)
{
    // Without ORDER BY the index that serves the filter gives the order it likes; sorting
    // the seqs here costs less than SQLite's sort of whole rows.
    std::string sql = "SELECT p.seq FROM packages p WHERE p.seq > ?";
    if (!filter.IsEmpty())
        sql += " AND " + filter.where;
    SqliteStatement stmt;
    if (!stmt.Prepare(m_db, sql.c_str()))
        return false;
    stmt.Bind(1, nAfterSeq);
    BindFilterValues(stmt, filter, 2);
    const std::size_t nBefore = seqs.size();
    while (stmt.Step())
        seqs.push_back(stmt.Int(0));
    std::sort(seqs.begin() + static_cast<std::ptrdiff_t>(nBefore), seqs.end());
    return !stmt.Failed();
}

bool SessionReader::RowsInRange(std::int64_t nFirst, std::int64_t nLast, std::vector<HistoryRow>& rows)
{
    m_range.Reset();
    m_range.Bind(1, nFirst);
    m_range.Bind(2, nLast);
    while (m_range.Step()) {
        rows.emplace_back();
        ReadRow(m_range, rows.back());
    }
    const bool bOk = !m_range.Failed();
    m_range.Reset();
    return bOk;
}

bool SessionReader::RowBySeq(std::int64_t nSeq, HistoryRow& row)
{
    m_bySeq.Reset();
    m_bySeq.Bind(1, nSeq);
    const bool bFound = m_bySeq.Step();
    if (bFound)
        ReadRow(m_bySeq, row);
    m_bySeq.Reset();
    return bFound;
}

void SessionReader::ReadRow(const SqliteStatement& stmt, HistoryRow& row) const
{
    row.nSeq = stmt.Int(0);
    row.nConnection = static_cast<std::uint64_t>(stmt.Int(1));
    row.sender = std::string(stmt.Text(2));
    row.nArrivalUs = stmt.Int(3);
    row.nRowIndex = static_cast<int>(stmt.Int(4));
    PackageHeader header;
    header.type = static_cast<std::uint16_t>(stmt.Int(5));
    const std::string_view tag = stmt.Blob(6);
    if (!tag.empty())
        std::memcpy(header.tagName, tag.data(), std::min(tag.size(), kTagNameSize));
    header.totalPackages = static_cast<std::uint16_t>(stmt.Int(7));
    header.currentPackage = static_cast<std::uint16_t>(stmt.Int(8));
    header.dataLength = static_cast<std::uint16_t>(stmt.Int(9));
    const std::string_view data = stmt.Blob(10);
    row.bytes.resize(kHeaderSize + std::min(data.size(), kMaxDataInBuf));
    EncodePackageHeader(header, row.bytes.data());
    // An empty blob reads as no pointer at all.
    if (!data.empty())
        std::memcpy(row.bytes.data() + kHeaderSize, data.data(), row.bytes.size() - kHeaderSize);
}
