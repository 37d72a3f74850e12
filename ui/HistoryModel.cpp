#include "ui/HistoryModel.h"

#include <QDateTime>
#include <QFile>

#include <algorithm>

#include "protocol/PackageRecord.h"
#include "protocol/RowExport.h"
#include "protocol/RowTexts.h"
#include "ui/RecordTexts.h"

namespace {

constexpr const char* kHeadings[CHistoryModel::ColumnCount] = {
    "Seq", "Connection", "Sender", "Time", "Type", "Tag", "Total", "Current", "Length", "Data (hex)"};

QString TableCell(const PackageRecord& record, int nColumn)
{
    wchar_t szText[kTextBufSize];
    const std::size_t nLen = RenderRecordCell(szText, nColumn, record);
    return QString::fromWCharArray(szText, static_cast<qsizetype>(nLen));
}

}  // namespace

CHistoryModel::CHistoryModel(QObject* pParent) : QAbstractTableModel(pParent) {}

QString CHistoryModel::Open(const QString& strPath)
{
    beginResetModel();
    m_bOpen = m_reader.Open(QFile::encodeName(strPath).toStdString());
    m_filter = SessionFilter{};
    m_seqs.clear();
    m_nLastSeq = m_bOpen ? m_reader.LastSeq() : 0;
    m_nNotKept = m_bOpen ? m_reader.NotKept() : 0;
    ClearCache();
    endResetModel();
    return m_bOpen ? QString() : QString::fromLocal8Bit(m_reader.LastError().c_str());
}

QString CHistoryModel::SetFilter(const SessionFilter& filter)
{
    if (!m_bOpen)
        return QStringLiteral("no session file is open");
    std::vector<std::int64_t> seqs;
    const std::int64_t nLastSeq = m_reader.LastSeq();
    if (!filter.IsEmpty() && !m_reader.MatchingSeqs(filter, 0, seqs))
        return QString::fromLocal8Bit(m_reader.LastError().c_str());
    // Packages committed after the count above come with the next Refresh.
    if (!seqs.empty() && seqs.back() > nLastSeq)
        seqs.erase(std::upper_bound(seqs.begin(), seqs.end(), nLastSeq), seqs.end());
    beginResetModel();
    m_filter = filter;
    m_seqs = std::move(seqs);
    m_nLastSeq = nLastSeq;
    ClearCache();
    endResetModel();
    return {};
}

int CHistoryModel::Refresh()
{
    if (!m_bOpen)
        return 0;
    m_nNotKept = m_reader.NotKept();
    const std::int64_t nLastSeq = m_reader.LastSeq();
    if (nLastSeq <= m_nLastSeq)
        return 0;
    std::vector<std::int64_t> seqs;
    if (!m_filter.IsEmpty()) {
        if (!m_reader.MatchingSeqs(m_filter, m_nLastSeq, seqs))
            return 0;
        seqs.erase(std::upper_bound(seqs.begin(), seqs.end(), nLastSeq), seqs.end());
    }
    const int nBefore = RowCountNow();
    const int nAfter = m_filter.IsEmpty() ? static_cast<int>(nLastSeq)
                                          : nBefore + static_cast<int>(seqs.size());
    m_nLastSeq = nLastSeq;
    if (nAfter == nBefore)
        return 0;
    beginInsertRows(QModelIndex(), nBefore, nAfter - 1);
    m_seqs.insert(m_seqs.end(), seqs.begin(), seqs.end());
    endInsertRows();
    return nAfter - nBefore;
}

int CHistoryModel::RowCountNow() const
{
    return m_filter.IsEmpty() ? static_cast<int>(m_nLastSeq) : static_cast<int>(m_seqs.size());
}

std::int64_t CHistoryModel::SeqOfRow(int nRow) const
{
    return m_filter.IsEmpty() ? nRow + 1 : m_seqs[static_cast<std::size_t>(nRow)];
}

int CHistoryModel::RowAtOrAfterSeq(std::int64_t nSeq) const
{
    const int nRows = RowCountNow();
    if (nRows == 0)
        return -1;
    const std::int64_t nRow = m_filter.IsEmpty()
                                  ? nSeq - 1
                                  : std::lower_bound(m_seqs.begin(), m_seqs.end(), nSeq) - m_seqs.begin();
    return static_cast<int>(std::clamp<std::int64_t>(nRow, 0, nRows - 1));
}

const CHistoryModel::Page* CHistoryModel::LoadPage(int nPage, int nRowsWanted)
{
    for (auto it = m_cache.begin(); it != m_cache.end(); ++it) {
        if (it->nPage != nPage)
            continue;
        // The last page grows while packages come; a short one is read again.
        if (static_cast<int>(it->rows.size()) < nRowsWanted) {
            m_cache.erase(it);
            break;
        }
        m_cache.splice(m_cache.begin(), m_cache, it);
        return &m_cache.front();
    }
    Page page;
    page.nPage = nPage;
    const int nFirst = nPage * kPageRows;
    const int nLast = std::min(nFirst + kPageRows, RowCountNow()) - 1;
    if (m_filter.IsEmpty()) {
        m_reader.RowsInRange(nFirst + 1, nLast + 1, page.rows);
    } else {
        for (int nRow = nFirst; nRow <= nLast; ++nRow) {
            page.rows.emplace_back();
            if (!m_reader.RowBySeq(SeqOfRow(nRow), page.rows.back()))
                page.rows.pop_back();
        }
    }
    m_cache.push_front(std::move(page));
    if (m_cache.size() > kCachedPages)
        m_cache.pop_back();
    return &m_cache.front();
}

const HistoryRow* CHistoryModel::Row(int nRow)
{
    if (nRow < 0 || nRow >= RowCountNow())
        return nullptr;
    const int nPage = nRow / kPageRows;
    const int nInPage = nRow % kPageRows;
    const Page* pPage = LoadPage(nPage, nInPage + 1);
    return nInPage < static_cast<int>(pPage->rows.size()) ? &pPage->rows[static_cast<std::size_t>(nInPage)]
                                                          : nullptr;
}

QString CHistoryModel::CellText(const HistoryRow& row, int nColumn)
{
    const PackageRecord record = row.Record();
    switch (nColumn) {
    case Seq: return QString::number(row.nSeq);
    case Connection: return QString::number(row.nConnection);
    case Sender: return QString::fromStdString(row.sender);
    case Time: return QString::fromStdString(ArrivalTimeText(record.nArrivalMs));
    case Type: return TableCell(record, 1);
    case Tag: return TableCell(record, 3);
    case Total: return TableCell(record, 4);
    case Current: return TableCell(record, 5);
    case Length: return TableCell(record, 6);
    case Data: return DataAsHex(record);
    default: return {};
    }
}

int CHistoryModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : RowCountNow();
}

int CHistoryModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// The cache changes as rows are painted, which a const data() cannot show.
QVariant CHistoryModel::data(const QModelIndex& index, int nRole) const
{
    if (nRole != Qt::DisplayRole || !index.isValid())
        return {};
    const HistoryRow* pRow = const_cast<CHistoryModel*>(this)->Row(index.row());
    return pRow != nullptr ? CellText(*pRow, index.column()) : QVariant();
}

QVariant CHistoryModel::headerData(int nSection, Qt::Orientation orientation, int nRole) const
{
    if (orientation != Qt::Horizontal || nRole != Qt::DisplayRole || nSection < 0 ||
        nSection >= ColumnCount)
        return {};
    return QString::fromLatin1(kHeadings[nSection]);
}
