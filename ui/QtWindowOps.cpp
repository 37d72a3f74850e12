// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/QtWindowOps.h"

#include <QCheckBox>
#include <QLabel>
#include <QThread>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "ui/PackageTable.h"

namespace {
// The texts are Latin-1 and ASCII, so each character copies straight into one UTF-16 unit;
// anything beyond the first plane takes a surrogate pair.
void AppendUtf16(std::u16string& str, std::wstring_view text)
{
    std::size_t nAt = str.size();
    str.resize(nAt + text.size());
    for (const wchar_t ch : text) {
        const char32_t code = static_cast<char32_t>(ch);
        if (code <= 0xFFFF) {
            str[nAt++] = static_cast<char16_t>(code);
            continue;
        }
        str.resize(str.size() + 1);
        if (code <= 0x10FFFF) {
            str[nAt++] = QChar::highSurrogate(code);
            str[nAt++] = QChar::lowSurrogate(code);
        } else {
            str[nAt++] = QChar::ReplacementCharacter;
        }
    }
    str.resize(nAt);
}

std::span<const unsigned char> BytesOf(const std::u16string& str)
{
    return {reinterpret_cast<const unsigned char*>(str.data()), str.size() * sizeof(char16_t)};
}

// The store keeps no alignment, so the units are copied out byte by byte.
void AssignText(QString& str, const unsigned char* pBytes, std::size_t nBytes)
{
    str.resize(static_cast<qsizetype>(nBytes / sizeof(char16_t)));
    std::memcpy(str.data(), pBytes, nBytes);
}
}

QtWindowOps::QtWindowOps(CPackageTable& table, QLabel& status, QLabel& interval,
                         QCheckBox& response, QObject* parent)
    : QObject(parent),
      m_table(table),
      m_staticStatus(status),
      m_staticInterval(interval),
      m_bResponseChecked(response.isChecked() ? 1 : 0),
      m_meter(table.MeasureFont()),
      m_notifierBatch(m_wakeup.Fd(), QSocketNotifier::Read),
      m_batch(table)
{
    m_queue.ReserveBatch(m_taken);
    m_flat.reserve(kQueueCapacity);
    // The scratch texts never grow after this: a cell or label text has at most
    // kTextBufSize characters, each one or two UTF-16 units.
    m_strText.reserve(2 * kTextBufSize);
    m_strMeasured.reserve(2 * kTextBufSize);
    for (std::size_t i = 0; i < kRowSets; ++i) {
        m_rowSets.push_back(std::make_unique<RowSet>(*this, static_cast<int>(i)));
        m_freeRowSets.push_back(static_cast<int>(i));
    }
    connect(&m_notifierBatch, &QSocketNotifier::activated, this, &QtWindowOps::OnBatchBegun);
    connect(&response, &QCheckBox::toggled, this,
            [this](bool bChecked) { m_bResponseChecked = bChecked ? 1 : 0; });
    m_timerFlush.setSingleShot(true);
    connect(&m_timerFlush, &QTimer::timeout, this, &QtWindowOps::Flush);
    m_sinceFlush.start();
    m_sincePaint.start();
    m_sinceTake.start();
}

QtWindowOps::~QtWindowOps()
{
    m_queue.Discard();
    CloseRowSets();
}

void QtWindowOps::SetWindowText(int nId, std::wstring_view text)
{
    QueuedWindowOp op;
    op.kind = QueuedWindowOp::Kind::SetWindowText;
    op.nId = nId;
    m_strText.clear();
    AppendUtf16(m_strText, text);
    Push(op, BytesOf(m_strText));
}

// The row goes as its record; its texts are rendered here only to be measured, and again on
// the GUI thread only if the row is still in the table when it is shown.
void QtWindowOps::AppendPackageRow(const PackageRecord& record, const PackageRowPlace& place)
{
    QueuedWindowOp op = MeasuredRow(record, m_tag);
    PlaceRow(op, record, place);
    PushHeld(op, {record.pBytes, kHeaderSize + record.KeptDataLength()});
}

// Everything of the row that its package alone decides: all but the Index's width.
QueuedWindowOp QtWindowOps::MeasuredRow(const PackageRecord& record, TagMemo& tag)
{
    QueuedWindowOp op;
    op.kind = QueuedWindowOp::Kind::PackageRow;
    op.sender = record.sender;
    op.nConnection = record.nConnection;
    op.nConnectionPackage = record.nConnectionPackage;
    const PackageHeader header = record.Header();
    for (int nColumn = 1; nColumn < kColumnCount; ++nColumn)
        op.widths[nColumn] = MeasureCell(record, header, nColumn, tag);
    return op;
}

void QtWindowOps::PlaceRow(QueuedWindowOp& op, const PackageRecord& record,
                           const PackageRowPlace& place)
{
    op.nPackageIndex = record.nPackageIndex;
    op.nArrivalMs = record.nArrivalMs;
    op.nIntervalMs = record.nIntervalMs;
    op.place = place;
    op.scroll = place.bFirstRow ? RowScroll::MeasureStepThenOneRow : RowScroll::OneRow;
    op.widths[0] = NumberWidth(record.nPackageIndex);
}

QtWindowOps::RowSet::RowSet(QtWindowOps& ops, int nId) : nId(nId), m_ops(ops) {}

void QtWindowOps::RowSet::Add(const PackageRecord& record)
{
    QueuedWindowOp& op = rows.entries.emplace_back(m_ops.MeasuredRow(record, m_tag));
    op.nByteBegin = rows.bytes.size();
    op.nBytes = kHeaderSize + record.KeptDataLength();
    rows.bytes.insert(rows.bytes.end(), record.pBytes, record.pBytes + op.nBytes);
}

void QtWindowOps::RowSet::Place(std::size_t nRow, const PackageRecord& record,
                                const PackageRowPlace& place)
{
    m_ops.PlaceRow(rows.entries[nRow], record, place);
}

// As the queue does, the bounds let a set larger than all of them through alone.
PreparedRows* QtWindowOps::BeginRows(std::size_t nRows, std::size_t nBytes)
{
    std::unique_lock lock(m_rowSetsMutex);
    m_cvRowSetFree.wait(lock, [&] {
        const bool bRoom = m_nRowSetRows == 0 || (m_nRowSetRows + nRows <= kRowSetRows &&
                                                  m_nRowSetBytes + nBytes <= kRowSetBytes);
        return m_bRowSetsClosed || (bRoom && !m_freeRowSets.empty());
    });
    if (m_bRowSetsClosed)
        return nullptr;
    RowSet& set = *m_rowSets[static_cast<std::size_t>(m_freeRowSets.back())];
    m_freeRowSets.pop_back();
    set.nHeldRows = nRows;
    set.nHeldBytes = nBytes;
    m_nRowSetRows += nRows;
    m_nRowSetBytes += nBytes;
    set.rows.entries.clear();
    set.rows.bytes.clear();
    return &set;
}

// The set goes as one entry; what the worker made of its rows stays where it is.
void QtWindowOps::AppendRows(PreparedRows& rows)
{
    const int nRowSet = static_cast<RowSet&>(rows).nId;
    QueuedWindowOp op;
    op.kind = QueuedWindowOp::Kind::RowSet;
    op.nId = nRowSet;
    const SwapPush pushed = m_queue.Push(m_hold, op, {});
    m_queue.Release(m_hold);
    if (pushed == SwapPush::BatchBegun)
        m_wakeup.Signal();
    else if (pushed == SwapPush::Dropped)
        GiveBack(nRowSet);
}

void QtWindowOps::GiveBack(int nRowSet)
{
    {
        std::lock_guard lock(m_rowSetsMutex);
        Free(nRowSet);
    }
    m_cvRowSetFree.notify_all();
}

// Under m_rowSetsMutex.
void QtWindowOps::Free(int nRowSet)
{
    const RowSet& set = *m_rowSets[static_cast<std::size_t>(nRowSet)];
    m_nRowSetRows -= set.nHeldRows;
    m_nRowSetBytes -= set.nHeldBytes;
    m_freeRowSets.push_back(nRowSet);
}

void QtWindowOps::CloseRowSets()
{
    {
        std::lock_guard lock(m_rowSetsMutex);
        m_bRowSetsClosed = true;
    }
    m_cvRowSetFree.notify_all();
}

void QtWindowOps::EndOfPackages()
{
    m_queue.Release(m_hold);
}

// Each receive's rows take the run's lock once and the queue's once, so larger receives mean
// fewer takes of both. The console's writer, which holds far fewer lines than this queue
// holds rows, keeps the default.
int QtWindowOps::ReceiveSize() const
{
    return kReceiveSize;
}

int QtWindowOps::SumDataGroups(const PackageRecord& record, const PackageHeader& header) const
{
    return m_meter.GetGroupsWidth({record.Data(), record.KeptDataLength()},
                                  header.dataLength > kMaxDataInBuf);
}

// Numbers and data are measured from the record; only a new tag, and data where the font
// does not let groups add up, are rendered for it.
int QtWindowOps::MeasureCell(const PackageRecord& record, const PackageHeader& header,
                             int nColumn, TagMemo& tag)
{
    switch (nColumn) {
    case 0: return NumberWidth(record.nPackageIndex);
    case 1: return NumberWidth(header.type);
    case 2: return NumberWidth(header.dataLength + static_cast<long>(kHeaderSize));
    case 3: return MeasureTag(record, header, tag);
    case 4: return NumberWidth(header.totalPackages);
    case 5: return NumberWidth(header.currentPackage);
    case 6: return NumberWidth(header.dataLength);
    case 7: {
        const int nWidth = SumDataGroups(record, header);
        if (nWidth >= 0)
            return nWidth;
        break;
    }
    default: break;
    }
    return MeasureRenderedCell(record, nColumn);
}

int QtWindowOps::NumberWidth(long value)
{
    const int nWidth = m_meter.GetDigitsWidth(value);
    if (nWidth >= 0)
        return nWidth;
    std::lock_guard lock(m_measureMutex);
    return m_meter.GetNumberWidth(value);
}

// A run of packages mostly carries one tag: its bytes stand for its text.
int QtWindowOps::MeasureTag(const PackageRecord& record, const PackageHeader& header,
                            TagMemo& tag)
{
    if (tag.nWidth < 0 || std::memcmp(tag.bytes.data(), header.tagName, tag.bytes.size()) != 0) {
        std::memcpy(tag.bytes.data(), header.tagName, tag.bytes.size());
        tag.nWidth = MeasureRenderedCell(record, 3);
    }
    return tag.nWidth;
}

int QtWindowOps::MeasureRenderedCell(const PackageRecord& record, int nColumn)
{
    std::lock_guard lock(m_measureMutex);
    const std::size_t nLen = RenderRecordCell(pTempBuf, nColumn, record);
    m_strMeasured.clear();
    AppendUtf16(m_strMeasured, std::wstring_view(pTempBuf, nLen));
    return m_meter.GetTextWidth(QStringView(m_strMeasured.data(), m_strMeasured.size()));
}

void QtWindowOps::SetClientCount(int nClients)
{
    QueuedWindowOp op;
    op.kind = QueuedWindowOp::Kind::ClientCount;
    op.nClients = nClients;
    Push(op, {});
}

int QtWindowOps::GetCheck(int nId)
{
    return nId == IDC_CHECK_RESPONSE ? m_bResponseChecked.load() : 0;
}

void QtWindowOps::PostServerStopped()
{
    Push({}, {});
}

void QtWindowOps::Push(const QueuedWindowOp& op, std::span<const unsigned char> bytes)
{
    PushHeld(op, bytes);
    m_queue.Release(m_hold);
}

// A receive's rows are queued under one lock of the queue, held until EndOfPackages.
void QtWindowOps::PushHeld(const QueuedWindowOp& op, std::span<const unsigned char> bytes)
{
    if (m_queue.Push(m_hold, op, bytes) == SwapPush::BatchBegun)
        m_wakeup.Signal();
}

void QtWindowOps::Detach()
{
    m_bDetached = true;
    m_queue.Discard();
    CloseRowSets();
    m_taken.entries.clear();
    m_flat.clear();
    m_nTakenNext = 0;
    m_notifierBatch.setEnabled(false);
    m_timerFlush.stop();
}

void QtWindowOps::OnBatchBegun()
{
    m_wakeup.Drain();
    ScheduleFlush();
}

void QtWindowOps::ScheduleFlush()
{
    if (m_bDetached || m_timerFlush.isActive())
        return;
    const qint64 nSince = m_sinceFlush.elapsed();
    m_timerFlush.start(nSince >= kFrameMs ? 0 : static_cast<int>(kFrameMs - nSince));
}

void QtWindowOps::Flush()
{
    assert(QThread::currentThread() == thread());
    // Bounded work per flush keeps the GUI thread responsive under a flood; what is left
    // goes on after a short rest in which input, timers and painting get their turn.
    QElapsedTimer budget;
    budget.start();
    bool bTakeMore = true;
    bool bFlood = false;
    // A passed row leaves the batch unable to commit until its drop has come.
    const auto mayGoOn = [&] {
        return budget.elapsed() < kFlushBudgetMs ||
               (m_batch.OwesDrops() && m_nTakenNext < m_flat.size());
    };
    while (!m_bDetached && mayGoOn()) {
        if (m_nTakenNext < m_flat.size()) {
            ApplySlice();
            continue;
        }
        if (!bTakeMore)
            break;
        const qint64 nGatherNs = m_sinceTake.nsecsElapsed();
        m_sinceTake.start();
        TakeQueued();
        bTakeMore = IsFloodTake(nGatherNs);
        bFlood = bFlood || bTakeMore;
    }
    if (m_bDetached)
        return;
    CommitBatch();
    PaintOncePerFrame(bFlood);
    m_sinceFlush.restart();
    // After a flood only a short rest: the next frame would come long after the worker had
    // filled the queue, and it would wait for most of the frame. Entries left over, or a
    // budget spent before the take this flush was due to make, also come back: a batch
    // begun since the last take found this flush scheduled and left it to take, so no
    // signal is coming for it.
    if (bFlood || bTakeMore || m_nTakenNext < m_flat.size())
        m_timerFlush.start(kFloodRestMs);
}

// Takes everything queued and lays the sets' rows out in their places.
void QtWindowOps::TakeQueued()
{
    m_queue.TakeAll(m_taken);
    m_flat.clear();
    m_takenRowSets.clear();
    m_nTakenBytes = m_taken.bytes.size();
    for (const QueuedWindowOp& op : m_taken.entries) {
        if (op.kind != QueuedWindowOp::Kind::RowSet) {
            m_flat.push_back({&op, m_taken.Bytes(op)});
            continue;
        }
        const WindowOpBatch& rows = m_rowSets[static_cast<std::size_t>(op.nId)]->rows;
        m_nTakenBytes += rows.bytes.size();
        for (const QueuedWindowOp& row : rows.entries)
            m_flat.push_back({&row, rows.Bytes(row)});
        m_takenRowSets.push_back({m_flat.size(), op.nId});
    }
    m_nTakenNext = 0;
    m_nRowSetsGivenBack = 0;
    MarkPassedRows();
}

// Once every row of a set is in the table or passed, its bytes are no longer needed: the
// set goes back at once, so that workers need not wait for the rest of a long take.
void QtWindowOps::GiveBackAppliedRowSets()
{
    const std::size_t nFrom = m_nRowSetsGivenBack;
    while (m_nRowSetsGivenBack < m_takenRowSets.size() &&
           m_takenRowSets[m_nRowSetsGivenBack].nFlatEnd <= m_nTakenNext)
        ++m_nRowSetsGivenBack;
    if (m_nRowSetsGivenBack == nFrom)
        return;
    {
        std::lock_guard lock(m_rowSetsMutex);
        for (std::size_t i = nFrom; i < m_nRowSetsGivenBack; ++i)
            Free(m_takenRowSets[i].nId);
    }
    m_cvRowSetFree.notify_all();
}

// A commit shifts every visible row, and a flood commits far more often than frames come:
// while it lasts, the table is painted at most once a frame.
void QtWindowOps::PaintOncePerFrame(bool bFlood)
{
    const bool bPaint = !bFlood || m_sincePaint.elapsed() >= kFrameMs;
    m_table.viewport()->setUpdatesEnabled(bPaint);
    if (bPaint)
        m_sincePaint.restart();
}

// A take that, at the rate it gathered, would fill half the queue within a frame: the worker
// is held back, or soon would be, while the GUI thread waits for the next frame. A slower
// take means the rest can wait for the next frame, and gathers into one larger batch
// meanwhile.
bool QtWindowOps::IsFloodTake(qint64 nGatherNs) const
{
    const double dFrames = static_cast<double>(nGatherNs) / (kFrameMs * 1e6);
    return static_cast<double>(m_flat.size()) >= kQueueCapacity / 2 * dFrames ||
           static_cast<double>(m_nTakenBytes) >= kQueueByteCapacity / 2 * dFrames;
}

// A row followed within the take by a whole table of rows, with no commit between, is
// dropped by the cap before anything of it could be shown: it is passed, not copied. The
// commits within a take: the stop, and a run's first row, which is measured in place.
void QtWindowOps::MarkPassedRows()
{
    m_passed.assign(m_flat.size(), 0);
    int nLater = 0;  // rows after the entry, up to the next commit
    for (std::size_t i = m_flat.size(); i-- > 0;) {
        const QueuedWindowOp& op = *m_flat[i].pOp;
        if (op.kind == QueuedWindowOp::Kind::ServerStopped) {
            nLater = 0;
        } else if (op.kind == QueuedWindowOp::Kind::PackageRow) {
            const bool bCommits = op.scroll == RowScroll::MeasureStepThenOneRow;
            m_passed[i] = !bCommits && nLater >= kMaxPackageRows ? 1 : 0;
            nLater = bCommits ? 1 : nLater + 1;
        }
    }
}

// One take can hold many thousand entries, more than a budget's worth; they are applied a
// slice at a time so the budget is looked at in between.
void QtWindowOps::ApplySlice()
{
    const std::size_t nEnd = std::min(m_flat.size(), m_nTakenNext + kSliceOps);
    for (; m_nTakenNext < nEnd && !m_bDetached; ++m_nTakenNext)
        Apply(m_flat[m_nTakenNext], m_passed[m_nTakenNext] != 0);
    if (!m_bDetached)
        GiveBackAppliedRowSets();
}

void QtWindowOps::Apply(const TakenOp& taken, bool bPassed)
{
    const QueuedWindowOp& op = *taken.pOp;
    switch (op.kind) {
    case QueuedWindowOp::Kind::SetWindowText: ApplyWindowText(taken); break;
    case QueuedWindowOp::Kind::PackageRow: ApplyPackageRow(taken, bPassed); break;
    case QueuedWindowOp::Kind::RowSet: break;  // laid out as its rows when taken
    case QueuedWindowOp::Kind::ClientCount:
        m_nClients = op.nClients;
        m_bClientsSet = true;
        break;
    case QueuedWindowOp::Kind::ServerStopped:
        CommitBatch();
        PaintOncePerFrame(false);
        emit ServerStopped();
        break;
    }
}

void QtWindowOps::ApplyWindowText(const TakenOp& taken)
{
    const QueuedWindowOp& op = *taken.pOp;
    if (op.nId == IDC_STATIC_STATUS) {
        AssignText(m_strStatus, taken.pBytes, op.nBytes);
        m_bStatusSet = true;
    } else if (op.nId == IDC_STATIC_INTERVAL) {
        AssignText(m_strInterval, taken.pBytes, op.nBytes);
        m_bIntervalSet = true;
        m_bIntervalOfRow = false;
    }
}

void QtWindowOps::ApplyPackageRow(const TakenOp& taken, bool bPassed)
{
    const QueuedWindowOp& op = *taken.pOp;
    if (op.place.bDropOldest)
        m_batch.DropOldest();
    if (bPassed)
        m_batch.PassRow(op.widths.data());
    else
        AppendRow(taken);
    if (op.scroll != RowScroll::None)
        m_batch.ScrollOneRow(op.scroll == RowScroll::MeasureStepThenOneRow);
    m_nRowIntervalMs = op.nIntervalMs;
    m_bIntervalSet = true;
    m_bIntervalOfRow = true;
}

void QtWindowOps::AppendRow(const TakenOp& taken)
{
    const QueuedWindowOp& op = *taken.pOp;
    PackageRecord record;
    record.nPackageIndex = op.nPackageIndex;
    record.sender = op.sender;
    record.nConnection = op.nConnection;
    record.nConnectionPackage = op.nConnectionPackage;
    record.nArrivalMs = op.nArrivalMs;
    record.pBytes = taken.pBytes;
    m_batch.AppendRow(record, op.widths.data());
}

void QtWindowOps::CommitBatch()
{
    m_batch.Commit();
    if (m_bStatusSet) {
        m_staticStatus.setText(m_strStatus);
        m_bStatusSet = false;
    }
    if (m_bIntervalSet) {
        // Only the newest row's interval is ever seen, so only it is made a text.
        if (m_bIntervalOfRow) {
            wchar_t szInterval[kIntervalTextSize];
            const std::size_t nLen = FormatIntervalText(szInterval, m_nRowIntervalMs);
            m_strInterval = QString::fromWCharArray(szInterval, static_cast<qsizetype>(nLen));
        }
        m_staticInterval.setText(m_strInterval);
        m_bIntervalSet = false;
    }
    if (m_bClientsSet) {
        m_bClientsSet = false;
        emit ClientCountChanged(m_nClients);
    }
}
