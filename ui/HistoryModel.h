#pragma once

#include <QAbstractTableModel>
#include <QString>

#include <cstdint>
#include <list>
#include <vector>

#include "session/SessionFilter.h"
#include "session/SessionReader.h"

// Every kept package of a session file as table rows, the oldest first. The row count is
// the true count from the start; rows are read by page as the view asks for them into a
// small cache, never the whole file. A filter keeps only the seqs of its packages in memory.
class CHistoryModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Seq, Connection, Sender, Time, Type, Tag, Total, Current, Length, Data, ColumnCount };
    static constexpr int kPageRows = 128;
    static constexpr std::size_t kCachedPages = 8;

    explicit CHistoryModel(QObject* pParent = nullptr);

    // Reads `strPath` from now on, with no filter. Returns an empty text or the reason.
    QString Open(const QString& strPath);
    bool IsOpen() const { return m_bOpen; }
    // Shows only what `filter` lets through. Returns an empty text or the reason.
    QString SetFilter(const SessionFilter& filter);
    // Takes in what the writer has committed since; returns how many rows came.
    int Refresh();

    std::int64_t KeptCount() const { return m_nLastSeq; }
    std::int64_t NotKept() const { return m_nNotKept; }
    std::int64_t StartUs() { return m_reader.StartUs(); }
    SessionReader& Reader() { return m_reader; }
    const SessionFilter& Filter() const { return m_filter; }

    // The row's package, or null; valid until the model is asked for another row.
    const HistoryRow* Row(int nRow);
    // The seq shown in row `nRow`.
    std::int64_t SeqOfRow(int nRow) const;
    // The first row whose seq is `nSeq` or later, else the last row; -1 without rows.
    int RowAtOrAfterSeq(std::int64_t nSeq) const;
    static QString CellText(const HistoryRow& row, int nColumn);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int nRole) const override;
    QVariant headerData(int nSection, Qt::Orientation orientation, int nRole) const override;

private:
    struct Page {
        int nPage = 0;
        std::vector<HistoryRow> rows;
    };
    int RowCountNow() const;
    const Page* LoadPage(int nPage, int nRowsWanted);
    void ClearCache() { m_cache.clear(); }

    SessionReader m_reader;
    bool m_bOpen = false;
    SessionFilter m_filter;
    std::vector<std::int64_t> m_seqs;  // with a filter: the seqs it lets through, in order
    std::int64_t m_nLastSeq = 0;
    std::int64_t m_nNotKept = 0;
    // Most recently used first.
    std::list<Page> m_cache;
};
