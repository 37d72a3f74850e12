// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QAbstractTableModel>
#include <QPalette>
#include <QString>

#include <chrono>
#include <cstdint>
#include <list>
#include <vector>

#include "session/SessionFilter.h"
#include "session/SessionReader.h"
#include "ui/HistoryCounter.h"

// Every kept package of a session file as table rows, the oldest first. The row count is
// the true count from the start, counted on a thread of its own (a file that takes longer
// than a moment shows its rows once counted); rows are read by page as the view asks for them
// into a small cache, never the whole file. A filter keeps only the seqs of its packages in
// memory.
class CHistoryModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Seq, Connection, Sender, Time, Type, Tag, Total, Current, Length, Check, Values, Data, ColumnCount };
    static constexpr int kPageRows = 128;
    // The palette's colour for the Check column's words, so that a theme can set it.
    static constexpr QPalette::ColorRole kCheckColorRole = QPalette::Link;
    static constexpr std::size_t kCachedPages = 8;
    static constexpr std::int64_t kMaxRows = 0x7fffffff;  // a view counts its rows in int

    // Open waits this long for the count before it leaves it to Counted().
    static constexpr std::chrono::milliseconds kCountWait{200};

    explicit CHistoryModel(QObject* pParent = nullptr);
    ~CHistoryModel() override;

    // Reads `strPath` from now on, with no filter. Returns an empty text or the reason.
    QString Open(const QString& strPath);
    bool IsOpen() const { return m_bOpen; }
    // True while the file opened last is still being counted (no rows yet).
    bool IsCounting() const { return m_bCounting; }
    void SetCountWait(std::chrono::milliseconds wait) { m_countWait = wait; }
    // Shows only what `filter` lets through. Returns an empty text or the reason.
    QString SetFilter(const SessionFilter& filter);
    // Takes in what the writer has committed since; returns how many rows came.
    int Refresh();

    std::int64_t KeptCount() const { return m_nKept; }
    std::int64_t NotKept() const { return m_nNotKept; }
    std::int64_t StartUs() { return m_reader.StartUs(); }
    SessionReader& Reader() { return m_reader; }
    const SessionFilter& Filter() const { return m_filter; }
    // Whether the session keeps layouts, so that the Values column means something.
    bool HasLayouts() const { return !m_reader.Layouts().IsEmpty(); }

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

signals:
    // A count that outlasted Open is in (or failed: `strError`, and the model is closed).
    void Counted(const QString& strError);

private:
    struct Page {
        int nPage = 0;
        std::vector<HistoryRow> rows;
    };
    static bool UsesSeqList(const SessionFilter& filter, const KeptSpan& kept);
    bool UsesSeqList() const;
    bool SeqsOfList(const SessionFilter& filter, const KeptSpan& kept, std::vector<std::int64_t>& seqs);
    int RowCountNow() const;
    QString TakeCount();
    const Page* LoadPage(int nPage, int nRowsWanted);
    void ClearCache() { m_cache.clear(); }

    SessionReader m_reader;
    HistoryCounter m_counter;
    std::uint64_t m_nOpened = 0;  // Opens so far, so that a late count of an earlier file is dropped
    bool m_bOpen = false;
    bool m_bCounting = false;
    std::chrono::milliseconds m_countWait = kCountWait;
    SessionFilter m_filter;
    std::vector<std::int64_t> m_seqs;  // with UsesSeqList(): the seqs shown, in order
    std::int64_t m_nKept = 0;     // packages in the file up to m_nLastSeq
    std::int64_t m_nLastSeq = 0;  // the newest seq taken in
    std::int64_t m_nNotKept = 0;
    // Most recently used first.
    std::list<Page> m_cache;
};
