// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Wakeup.h"
#include "server/WindowOps.h"
#include "ui/CellWidthMeter.h"
#include "ui/PackageTableBatch.h"
#include "ui/WindowOpQueue.h"

class CPackageTable;
class QCheckBox;
class QLabel;

// The worker's window operations on the main dialog. Calls from the worker are queued and
// the GUI thread applies them in batches, in the order made, at most about once a frame.
// Widths are measured in the worker's call, in the font the table was set up with, so the
// table must be set up before this is made.
class QtWindowOps : public QObject, public WindowOps {
    Q_OBJECT
public:
    // Entries, and bytes of their texts and packages, that may wait to be applied before the
    // worker is held back. A package row (its deletion of row 0, insertion, cells and scroll)
    // is one entry, and so is every other call.
    static constexpr std::size_t kQueueCapacity = 16384;
    static constexpr std::size_t kQueueByteCapacity = 8 << 20;
    // The most bytes one receive takes from one client.
    static constexpr int kReceiveSize = 256 << 10;
    // Receives whose rows were made ready before the run's lock (BeginRows) that may wait to
    // be applied before a worker is held back, and the rows and bytes they may hold together.
    // A flood from many clients brings receives far below the largest size, and one of small
    // packages needs room for more rows than the queue holds.
    static constexpr std::size_t kRowSets = 64;
    static constexpr std::size_t kRowSetRows = 4 * kQueueCapacity;
    static constexpr std::size_t kRowSetBytes = 2 * kQueueByteCapacity;

    QtWindowOps(CPackageTable& table, QLabel& status, QLabel& interval, QCheckBox& response,
                QObject* parent = nullptr);
    ~QtWindowOps() override;

    // The server's threads, one call at a time.
    void SetWindowText(int nId, std::wstring_view text) override;
    void AppendPackageRow(const PackageRecord& record, const PackageRowPlace& place) override;
    void EndOfPackages() override;
    int ReceiveSize() const override;
    // Any thread, before the run's lock: waits while no set is free or the sets out would
    // hold more than their bounds; nullptr once detached.
    PreparedRows* BeginRows(std::size_t nRows, std::size_t nBytes) override;
    void AppendRows(PreparedRows& rows) override;
    void SetClientCount(int nClients) override;
    int GetCheck(int nId) override;
    void PostServerStopped() override;

    // GUI thread, when the window goes away: queued and later calls are dropped without
    // touching a widget, and a worker waiting for room goes on at once.
    void Detach();

signals:
    // On the GUI thread, after every call made before PostServerStopped was applied.
    void ServerStopped();
    // On the GUI thread, in order with the other calls.
    void ClientCountChanged(int nClients);

private:
    static constexpr int kFrameMs = 16;
    static constexpr int kFlushBudgetMs = 10;
    // Between two flushes that both ran out of budget: a full frame here would leave the GUI
    // thread idle most of the time while the worker waits for room in the queue.
    static constexpr int kFloodRestMs = 1;
    // Entries applied between two looks at the budget.
    static constexpr std::size_t kSliceOps = 128;

    // A tag's bytes and the width they were measured at: a run of one tag is measured once.
    struct TagMemo {
        std::array<unsigned char, kTagTextMax> bytes{};
        int nWidth = -1;
    };
    // One receive's rows, made ready by a worker before the run's lock and queued whole.
    class RowSet final : public PreparedRows {
    public:
        RowSet(QtWindowOps& ops, int nId);
        void Add(const PackageRecord& record) override;
        const unsigned char* Bytes(std::size_t nRow) const override
        {
            return rows.Bytes(rows.entries[nRow]);
        }
        void Place(std::size_t nRow, const PackageRecord& record,
                   const PackageRowPlace& place) override;

        const int nId;
        WindowOpBatch rows;
        std::size_t nHeldRows = 0;  // of the sets' bounds, while it is out
        std::size_t nHeldBytes = 0;

    private:
        QtWindowOps& m_ops;
        TagMemo m_tag;
    };
    // A taken entry, or a row of a taken set, with its bytes.
    struct TakenOp {
        const QueuedWindowOp* pOp;
        const unsigned char* pBytes;
    };

    void Push(const QueuedWindowOp& op, std::span<const unsigned char> bytes);
    void PushHeld(const QueuedWindowOp& op, std::span<const unsigned char> bytes);
    // The server's threads, at once with each other: a row without its place in the order,
    // and then its place.
    QueuedWindowOp MeasuredRow(const PackageRecord& record, TagMemo& tag);
    void PlaceRow(QueuedWindowOp& op, const PackageRecord& record,
                  const PackageRowPlace& place);
    int MeasureCell(const PackageRecord& record, const PackageHeader& header, int nColumn,
                    TagMemo& tag);
    int NumberWidth(long value);
    int SumDataGroups(const PackageRecord& record, const PackageHeader& header) const;
    int MeasureTag(const PackageRecord& record, const PackageHeader& header, TagMemo& tag);
    int MeasureRenderedCell(const PackageRecord& record, int nColumn);
    void GiveBack(int nRowSet);
    void Free(int nRowSet);
    void CloseRowSets();

    void OnBatchBegun();
    void ScheduleFlush();
    void Flush();
    void TakeQueued();
    void GiveBackAppliedRowSets();
    bool IsFloodTake(qint64 nGatherNs) const;
    void MarkPassedRows();
    void ApplySlice();
    void Apply(const TakenOp& taken, bool bPassed);
    void ApplyWindowText(const TakenOp& taken);
    void ApplyPackageRow(const TakenOp& taken, bool bPassed);
    void AppendRow(const TakenOp& taken);
    void CommitBatch();
    void PaintOncePerFrame(bool bFlood);

    CPackageTable& m_table;
    QLabel& m_staticStatus;
    QLabel& m_staticInterval;
    std::atomic<int> m_bResponseChecked{0};

    WindowOpQueue m_queue{kQueueCapacity, kQueueByteCapacity};
    WindowOpQueue::Hold m_hold;  // the server's threads, one call at a time
    // The worker tells the GUI thread of a new batch through a descriptor, not through a
    // posted event, so no object is handed across.
    Wakeup m_wakeup;
    // Its sums (groups, digits) from any thread; what it renders and remembers under
    // m_measureMutex, with the scratch for it.
    CCellWidthMeter m_meter;
    std::mutex m_measureMutex;
    wchar_t pTempBuf[kTextBufSize];
    std::u16string m_strMeasured;
    // The server's threads, one call at a time.
    std::u16string m_strText;
    TagMemo m_tag;  // of the rows that come one by one
    // Handed to a worker by BeginRows, to the GUI thread with the queue, and back to the free
    // ones once applied.
    std::vector<std::unique_ptr<RowSet>> m_rowSets;
    std::mutex m_rowSetsMutex;
    std::condition_variable m_cvRowSetFree;
    // Under m_rowSetsMutex: the free ones, the last given back first, so that a few sets
    // serve a flood and the others stay small; what the others hold of the bounds.
    std::vector<int> m_freeRowSets;
    std::size_t m_nRowSetRows = 0;
    std::size_t m_nRowSetBytes = 0;
    bool m_bRowSetsClosed = false;

    // GUI thread only.
    QSocketNotifier m_notifierBatch;
    QTimer m_timerFlush;
    QElapsedTimer m_sinceFlush;
    QElapsedTimer m_sincePaint;
    QElapsedTimer m_sinceTake;
    WindowOpBatch m_taken;
    std::vector<TakenOp> m_flat;     // m_taken's entries, each set's rows in the set's place
    std::size_t m_nTakenBytes = 0;   // of m_taken and its sets
    struct TakenRowSet {
        std::size_t nFlatEnd;  // in m_flat, after its last row
        int nId;
    };
    std::vector<TakenRowSet> m_takenRowSets;  // in m_flat's order
    std::size_t m_nRowSetsGivenBack = 0;
    std::size_t m_nTakenNext = 0;  // the first entry of m_flat not applied yet
    std::vector<unsigned char> m_passed;  // per entry of m_flat: a row the cap drops in it
    CPackageTableBatch m_batch;
    QString m_strStatus;
    QString m_strInterval;
    int m_nClients = 0;
    bool m_bStatusSet = false;
    bool m_bIntervalSet = false;
    bool m_bIntervalOfRow = false;  // the interval is the newest row's: m_nRowIntervalMs
    int m_nRowIntervalMs = 0;
    bool m_bClientsSet = false;
    bool m_bDetached = false;
};
