#include "QtWindowOps.h"

#include <QCheckBox>
#include <QLabel>

#include "PackageTable.h"

namespace {
// The texts are Latin-1 and ASCII, so each character copies straight into one UTF-16 unit;
// the general conversion costs more than rendering the texts. Anything wider takes it still.
QString ToQString(std::wstring_view text)
{
    QString str(static_cast<qsizetype>(text.size()), Qt::Uninitialized);
    char16_t* pDst = reinterpret_cast<char16_t*>(str.data());
    for (const wchar_t ch : text) {
        if (static_cast<char32_t>(ch) > 0xFFFF)
            return QString::fromWCharArray(text.data(), static_cast<qsizetype>(text.size()));
        *pDst++ = static_cast<char16_t>(ch);
    }
    return str;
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
    connect(&m_notifierBatch, &QSocketNotifier::activated, this, &QtWindowOps::OnBatchBegun);
    connect(&response, &QCheckBox::toggled, this,
            [this](bool bChecked) { m_bResponseChecked = bChecked ? 1 : 0; });
    m_timerFlush.setSingleShot(true);
    connect(&m_timerFlush, &QTimer::timeout, this, &QtWindowOps::Flush);
    m_ops.reserve(kChunk);
    m_sinceFlush.start();
}

QtWindowOps::~QtWindowOps()
{
    m_queue.Detach();
}

void QtWindowOps::SetWindowText(int nId, std::wstring_view text)
{
    Push({QueuedWindowOp::Kind::SetWindowText, nId, 0, 0, ToQString(text)});
}

void QtWindowOps::DeleteItem(int nRow)
{
    Push({QueuedWindowOp::Kind::DeleteItem, nRow, 0, 0, {}});
}

void QtWindowOps::InsertItem(int nRow)
{
    Push({QueuedWindowOp::Kind::InsertItem, nRow, 0, 0, {}});
}

void QtWindowOps::SetPackageCell(std::wstring_view text, int nRow, int nColumn)
{
    QString strText = ToQString(text);
    const int nWidth = m_meter.GetTextWidth(strText);
    Push({QueuedWindowOp::Kind::SetPackageCell, nRow, nColumn, nWidth, std::move(strText)});
}

void QtWindowOps::ScrollOneRow(bool bMeasureStep)
{
    Push({QueuedWindowOp::Kind::ScrollOneRow, bMeasureStep ? 1 : 0, 0, 0, {}});
}

int QtWindowOps::GetCheck(int nId)
{
    return nId == IDC_CHECK_RESPONSE ? m_bResponseChecked.load() : 0;
}

void QtWindowOps::PostServerStopped()
{
    Push({QueuedWindowOp::Kind::ServerStopped, 0, 0, 0, {}});
}

void QtWindowOps::Detach()
{
    m_bDetached = true;
    m_queue.Detach();
    m_notifierBatch.setEnabled(false);
    m_timerFlush.stop();
}

void QtWindowOps::Push(QueuedWindowOp&& op)
{
    if (m_queue.Push(std::move(op)))
        m_wakeup.Signal();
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
    // Bounded work per flush keeps the GUI thread responsive under a flood; what is left
    // goes on after a short rest in which input, timers and painting get their turn.
    QElapsedTimer budget;
    budget.start();
    bool bMore = true;
    while (bMore && !m_bDetached && budget.elapsed() < kFlushBudgetMs) {
        bMore = m_queue.TakeSome(m_ops, kChunk);
        for (QueuedWindowOp& op : m_ops) {
            if (m_bDetached)
                break;
            Apply(op);
        }
        m_ops.clear();
    }
    if (m_bDetached)
        return;
    CommitBatch();
    m_sinceFlush.restart();
    if (bMore)
        m_timerFlush.start(kFloodRestMs);
}

void QtWindowOps::Apply(QueuedWindowOp& op)
{
    switch (op.kind) {
    case QueuedWindowOp::Kind::SetWindowText:
        if (op.nA == IDC_STATIC_STATUS)
            m_strStatus = std::move(op.text);
        else if (op.nA == IDC_STATIC_INTERVAL)
            m_strInterval = std::move(op.text);
        break;
    case QueuedWindowOp::Kind::DeleteItem:
        m_batch.DeleteItem(op.nA);
        break;
    case QueuedWindowOp::Kind::InsertItem:
        m_batch.InsertItem(op.nA);
        break;
    case QueuedWindowOp::Kind::SetPackageCell:
        m_batch.SetPackageCell(std::move(op.text), op.nA, op.nB, op.nWidth);
        break;
    case QueuedWindowOp::Kind::ScrollOneRow:
        m_batch.ScrollOneRow(op.nA != 0);
        break;
    case QueuedWindowOp::Kind::ServerStopped:
        CommitBatch();
        emit ServerStopped();
        break;
    }
}

void QtWindowOps::CommitBatch()
{
    m_batch.Commit();
    if (m_strStatus) {
        m_staticStatus.setText(*m_strStatus);
        m_strStatus.reset();
    }
    if (m_strInterval) {
        m_staticInterval.setText(*m_strInterval);
        m_strInterval.reset();
    }
}
