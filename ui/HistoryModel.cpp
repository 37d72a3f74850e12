// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/HistoryModel.h"

#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QPalette>

#include <algorithm>

#include "protocol/PackageCheck.h"
#include "protocol/PackageRecord.h"
#include "protocol/RowExport.h"
#include "protocol/RowTexts.h"
#include "ui/RecordTexts.h"

namespace {

// Feeds a table view with the packages of a session file, reading rows from the file only as they
// are asked for. Open starts the count on the counter, and TakeCount turns its result into rows,
// either before Open returns or later through Counted. Refresh and SetFilter then move the row
// count forward from the last seq taken in. A row becomes a seq either by adding one or by a
// lookup in m_seqs, and Row fetches it through LoadPage's cache. Whatever changes which seq a row
// shows clears that cache inside a model reset.
constexpr const char* kHeadings[CHistoryModel::ColumnCount] = {
    "Seq", "Connection", "Sender", "Time", "Type", "Tag", "Total", "Current", "Length", "Check",
    "Values", "Data (hex)"};

// `nColumn` is a column number of RenderRecordCell, not a CHistoryModel::Column: Type is 4 in the
// enum but is asked for as 1.
QString TableCell(const PackageRecord& record, int nColumn)
{
    wchar_t szText[kTextBufSize];
    const std::size_t nLen = RenderRecordCell(szText, nColumn, record);
    return QString::fromWCharArray(szText, static_cast<qsizetype>(nLen));
}

// Empty for ok (and for a file from before the checks); a gap says how many were missing.
QString CheckCell(const HistoryRow& row)
{
    if (row.check == CheckResult::Ok || row.check == CheckResult::None)
        return {};
    const QString strWord = QString::fromLatin1(CheckResultText(row.check));
    return row.check == CheckResult::Gap ? QStringLiteral("%1 (%2 missing)").arg(strWord).arg(row.nMissing)
                                         : strWord;
}

}  // namespace

CHistoryModel::CHistoryModel(QObject* pParent) : QAbstractTableModel(pParent) {}

CHistoryModel::~CHistoryModel()
{
    // The callback handed to the counter captures `this`, so counting is stopped before any member
    // is destroyed.
    m_counter.Stop();
}

QString CHistoryModel::Open(const QString& strPath)
{
    m_counter.Stop();
    // Stopping the counter does not take back a call already queued to this object. The lambda
    // therefore carries its own number: a count queued for open 1 finds m_nOpened at 2 after
    // another Open and is dropped.
    const std::uint64_t nOpened = ++m_nOpened;
    const std::string path = QFile::encodeName(strPath).toStdString();
    beginResetModel();
    m_bOpen = m_reader.Open(path);
    m_filter = SessionFilter{};
    m_seqs.clear();
    m_nKept = 0;
    m_nLastSeq = 0;
    m_nNotKept = 0;
    std::string error = m_reader.LastError();
    // Start runs only when the reader has opened the file; otherwise `error` still holds the
    // reader's reason.
    m_bOpen = m_bOpen && m_counter.Start(path, error);
    m_bCounting = m_bOpen;
    ClearCache();
    endResetModel();
    if (!m_bOpen)
        return QString::fromLocal8Bit(error.c_str());
    // A count that ends within the wait gives the caller its rows, or the error, on return, and
    // Counted is not emitted.
    if (m_counter.WaitFor(m_countWait))
        return TakeCount();
    const bool bLater = m_counter.CallWhenDone([this, nOpened] {
        // Queued, so that the model reset in TakeCount runs on the thread this object lives in,
        // whichever thread the counter calls from.
        QMetaObject::invokeMethod(this, [this, nOpened] {
            if (nOpened == m_nOpened && m_bCounting)
                emit Counted(TakeCount());
        }, Qt::QueuedConnection);
    });
    return bLater ? QString() : TakeCount();
}

// On the GUI thread, once the counter is done.
QString CHistoryModel::TakeCount()
{
    HistoryCounter::Result result = m_counter.Take();
    beginResetModel();
    m_bCounting = false;
    // A failed count closes the model, so later calls to SetFilter and Refresh leave it alone.
    m_bOpen = result.bOk;
    if (result.bOk) {
        m_nKept = result.kept.nCount;
        m_nLastSeq = result.kept.nLastSeq;
        m_seqs = std::move(result.seqs);
        // Seqs beyond the counted span are cut so that the list and m_nLastSeq agree: 1, 2, 4, 5
        // with a last seq of 4 becomes 1, 2, 4. The next Refresh starts after 4 and would
        // otherwise add 5 twice.
        m_seqs.erase(std::upper_bound(m_seqs.begin(), m_seqs.end(), m_nLastSeq), m_seqs.end());
        m_nNotKept = m_reader.NotKept();
    }
    ClearCache();
    endResetModel();
    return result.bOk ? QString() : QString::fromLocal8Bit(result.error.c_str());
}

// Rows map straight to seqs 1, 2, 3 ... unless a filter picks some, or the file's seqs have
// holes (a file not written by the store).
bool CHistoryModel::UsesSeqList(const SessionFilter& filter, const KeptSpan& kept)
{
    // Five packages with last seq 5 must be 1 to 5, so no list is needed; four packages with last
    // seq 5 mean that one is absent.
    return !filter.IsEmpty() || kept.nCount != kept.nLastSeq;
}

bool CHistoryModel::SeqsOfList(const SessionFilter& filter, const KeptSpan& kept,
                               std::vector<std::int64_t>& seqs)
{
    // True with `seqs` left empty is a success here: the rows need no list.
    if (!UsesSeqList(filter, kept))
        return true;
    if (!m_reader.MatchingSeqs(filter, 0, seqs))
        return false;
    // Packages committed after the count come with the next Refresh.
    seqs.erase(std::upper_bound(seqs.begin(), seqs.end(), kept.nLastSeq), seqs.end());
    return true;
}

QString CHistoryModel::SetFilter(const SessionFilter& filter)
{
    if (!m_bOpen)
        return QStringLiteral("no session file is open");
    if (m_bCounting)
        return QStringLiteral("the session file is still being counted");
    KeptSpan kept;
    if (!m_reader.KeptAfter(m_nLastSeq, kept))
        return QString::fromLocal8Bit(m_reader.LastError().c_str());
    // KeptAfter counts only what follows m_nLastSeq: 100 known and 5 new make 105.
    kept.nCount += m_nKept;
    std::vector<std::int64_t> seqs;
    if (!SeqsOfList(filter, kept, seqs))
        return QString::fromLocal8Bit(m_reader.LastError().c_str());
    // Everything that can fail is done by now, so an error above leaves the old filter and rows as
    // they were.
    beginResetModel();
    m_filter = filter;
    m_seqs = std::move(seqs);
    m_nKept = kept.nCount;
    m_nLastSeq = kept.nLastSeq;
    ClearCache();
    endResetModel();
    return {};
}

int CHistoryModel::Refresh()
{
    if (!m_bOpen || m_bCounting)
        return 0;
    m_reader.ReloadLayouts();
    m_nNotKept = m_reader.NotKept();
    KeptSpan kept;
    if (!m_reader.KeptAfter(m_nLastSeq, kept) || kept.nCount == 0)
        return 0;
    kept.nCount += m_nKept;
    const int nBefore = RowCountNow();
    // New packages can end the straight mapping: after seqs 1 to 10, seqs 12 and 13 give 12
    // packages with last seq 13. Appending cannot build the list for the older rows, so the same
    // filter is set anew. This must come before m_nKept and m_nLastSeq move, because SetFilter
    // adds the new packages to them itself.
    if (UsesSeqList(m_filter, kept) != UsesSeqList()) {
        const QString strError = SetFilter(m_filter);
        return strError.isEmpty() ? RowCountNow() - nBefore : 0;
    }
    std::vector<std::int64_t> seqs;
    if (UsesSeqList()) {
        // On failure m_nLastSeq has not moved, so the next Refresh looks at the same packages
        // again.
        if (!m_reader.MatchingSeqs(m_filter, m_nLastSeq, seqs))
            return 0;
        seqs.erase(std::upper_bound(seqs.begin(), seqs.end(), kept.nLastSeq), seqs.end());
    }
    const std::int64_t nAfter = UsesSeqList() ? nBefore + static_cast<std::int64_t>(seqs.size())
                                              : std::min<std::int64_t>(kept.nLastSeq, kMaxRows);
    m_nKept = kept.nCount;
    m_nLastSeq = kept.nLastSeq;
    // The span was moved on even when the filter lets none of the new packages through, so they
    // are not searched again.
    if (nAfter == nBefore)
        return 0;
    // The last row is inclusive: going from 100 rows to 103 inserts rows 100 to 102.
    beginInsertRows(QModelIndex(), nBefore, static_cast<int>(nAfter) - 1);
    m_seqs.insert(m_seqs.end(), seqs.begin(), seqs.end());
    endInsertRows();
    return static_cast<int>(nAfter) - nBefore;
}

bool CHistoryModel::UsesSeqList() const
{
    return UsesSeqList(m_filter, KeptSpan{m_nKept, m_nLastSeq});
}

int CHistoryModel::RowCountNow() const
{
    const std::int64_t nRows = UsesSeqList() ? static_cast<std::int64_t>(m_seqs.size()) : m_nLastSeq;
    return static_cast<int>(std::min<std::int64_t>(nRows, kMaxRows));
}

std::int64_t CHistoryModel::SeqOfRow(int nRow) const
{
    return UsesSeqList() ? m_seqs[static_cast<std::size_t>(nRow)] : nRow + 1;
}

int CHistoryModel::RowAtOrAfterSeq(std::int64_t nSeq) const
{
    const int nRows = RowCountNow();
    if (nRows == 0)
        return -1;
    const std::int64_t nRow = m_filter.IsEmpty()
                                  ? nSeq - 1
                                  : std::lower_bound(m_seqs.begin(), m_seqs.end(), nSeq) - m_seqs.begin();
    // With a filter that leaves seqs 3, 8 and 12, seq 9 gives row 2; seq 13 gives 3, past the end,
    // and is brought back to row 2.
    return static_cast<int>(std::clamp<std::int64_t>(nRow, 0, nRows - 1));
}

const CHistoryModel::Page* CHistoryModel::LoadPage(int nPage, int nRowsWanted)
{
    for (auto it = m_cache.begin(); it != m_cache.end(); ++it) {
        if (it->nPage != nPage)
            continue;
        // The last page grows while packages come; a short one is read again.
        if (static_cast<int>(it->rows.size()) < nRowsWanted) {
            // Erasing invalidates `it`, so the loop has to end here; the page is then read afresh
            // below.
            m_cache.erase(it);
            break;
        }
        // Splicing moves the list node without copying its rows, and keeps the front the most
        // recently used page.
        m_cache.splice(m_cache.begin(), m_cache, it);
        return &m_cache.front();
    }
    Page page;
    page.nPage = nPage;
    const int nFirst = nPage * kPageRows;
    const int nLast = std::min(nFirst + kPageRows, RowCountNow()) - 1;
    if (!UsesSeqList()) {
        // Rows count from 0 and seqs from 1: a full page 2 holds rows 256 to 383, which are seqs
        // 257 to 384.
        m_reader.RowsInRange(nFirst + 1, nLast + 1, page.rows);
    } else {
        for (int nRow = nFirst; nRow <= nLast; ++nRow) {
            page.rows.emplace_back();
            if (!m_reader.RowBySeq(SeqOfRow(nRow), page.rows.back()))
                page.rows.pop_back();
        }
    }
    m_cache.push_front(std::move(page));
    // The page just read is at the front, so the one dropped is the least recently used; at most 8
    // pages of 128 rows stay in memory.
    if (m_cache.size() > kCachedPages)
        m_cache.pop_back();
    return &m_cache.front();
}

const HistoryRow* CHistoryModel::Row(int nRow)
{
    if (nRow < 0 || nRow >= RowCountNow())
        return nullptr;
    // Row 300 is entry 44 of page 2, so that page must hold at least 45 rows to be used from the
    // cache.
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
    case Check: return CheckCell(row);
    case Values: return QString::fromStdString(row.ValuesText());
    case Data: return DataAsHex(record);
    default: return {};
    }
}

int CHistoryModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells of a flat table have no children.
    return parent.isValid() ? 0 : RowCountNow();
}

int CHistoryModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// The cache changes as rows are painted, which a const data() cannot show.
QVariant CHistoryModel::data(const QModelIndex& index, int nRole) const
{
    if (!index.isValid())
        return {};
    if (nRole == Qt::ForegroundRole && index.column() == Check)
        return QGuiApplication::palette().brush(kCheckColorRole);
    if (nRole != Qt::DisplayRole)
        return {};
    const HistoryRow* pRow = const_cast<CHistoryModel*>(this)->Row(index.row());
    // A row that could not be read shows as an empty cell.
    return pRow != nullptr ? CellText(*pRow, index.column()) : QVariant();
}

QVariant CHistoryModel::headerData(int nSection, Qt::Orientation orientation, int nRole) const
{
    if (orientation != Qt::Horizontal || nRole != Qt::DisplayRole || nSection < 0 ||
        nSection >= ColumnCount)
        return {};
    // The headings are looked up by column number, so kHeadings must keep the order of the Column
    // enum.
    return QString::fromLatin1(kHeadings[nSection]);
}
