// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/ClientsDlg.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

#include "protocol/PackageRecord.h"
#include "ui/ClientsModel.h"
#include "ui/SendPackageDlg.h"

CClientsDlg::CClientsDlg(CClientsModel& model, QWidget* pParent)
    : QDialog(pParent), m_model(model), m_buttonDisconnect(QStringLiteral("&Disconnect")),
      m_buttonSend(QStringLiteral("&Send Package...")), m_buttonClear(QStringLiteral("&Clear Closed"))
{
    setWindowTitle(QStringLiteral("Clients"));
    setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint);
    SetUpTable();
    // Enter in the table means the client, not a button.
    for (QPushButton* pButton : {&m_buttonDisconnect, &m_buttonSend, &m_buttonClear})
        pButton->setAutoDefault(false);
    m_buttonDisconnect.setToolTip(QStringLiteral("Close the connection; with Shift, reset it"));
    auto* pButtons = new QHBoxLayout;
    pButtons->addWidget(&m_buttonDisconnect);
    pButtons->addWidget(&m_buttonSend);
    pButtons->addStretch();
    pButtons->addWidget(&m_buttonClear);
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addWidget(&m_table);
    pLayout->addWidget(&m_labelMessage);
    pLayout->addLayout(pButtons);
    resize(900, 320);
    connect(&m_buttonDisconnect, &QPushButton::clicked, this, &CClientsDlg::OnDisconnect);
    connect(&m_buttonSend, &QPushButton::clicked, this, &CClientsDlg::OnSendPackage);
    connect(&m_buttonClear, &QPushButton::clicked, &m_model, &CClientsModel::ClearClosed);
    connect(&m_model, &CClientsModel::CommandFailed, &m_labelMessage, &QLabel::setText);
    connect(&m_model, &QAbstractItemModel::dataChanged, this, &CClientsDlg::UpdateButtons);
    connect(&m_model, &QAbstractItemModel::modelReset, this, &CClientsDlg::UpdateButtons);
    connect(m_table.selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &CClientsDlg::UpdateButtons);
    UpdateButtons();
}

// The table goes before the dialog's QObject part, which would still pass it events.
CClientsDlg::~CClientsDlg()
{
    m_table.removeEventFilter(this);
    m_table.viewport()->removeEventFilter(this);
}

// Each column as wide as its texts, the sender in full and the times on one line; what is
// left over stays empty rather than widening the last column.
void CClientsDlg::SetUpTable()
{
    m_table.setModel(&m_model);
    m_table.setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table.setSelectionMode(QAbstractItemView::SingleSelection);
    m_table.setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table.setWordWrap(false);
    m_table.setAccessibleName(QStringLiteral("Clients"));
    m_table.setItemDelegateForColumn(CClientsModel::Rate, &m_delegateRate);
    m_table.verticalHeader()->hide();
    QHeaderView* pHeader = m_table.horizontalHeader();
    pHeader->setStretchLastSection(false);
    pHeader->setSectionResizeMode(QHeaderView::ResizeToContents);
    pHeader->setTextElideMode(Qt::ElideNone);
    m_table.installEventFilter(this);
    m_table.viewport()->installEventFilter(this);
    connect(&m_table, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) { ShowRowInHistory(index.row()); });
    m_menuContext.addAction(QStringLiteral("Show in &History"), this, [this] { ShowRowInHistory(CurrentRow()); });
    m_menuContext.addSeparator();
    m_menuContext.addAction(QStringLiteral("&Disconnect"), this, &CClientsDlg::OnDisconnect);
    m_menuContext.addAction(QStringLiteral("&Send Package..."), this, &CClientsDlg::OnSendPackage);
}

void CClientsDlg::ShowRowInHistory(int nRow)
{
    if (nRow >= 0 && nRow < m_model.rowCount())
        emit ShowInHistory(m_model.Info(nRow).nConnection);
}

bool CClientsDlg::eventFilter(QObject* pWatched, QEvent* pEvent)
{
    if (pWatched == &m_table && pEvent->type() == QEvent::KeyPress) {
        const int nKey = static_cast<QKeyEvent*>(pEvent)->key();
        if (nKey == Qt::Key_Return || nKey == Qt::Key_Enter) {
            ShowRowInHistory(CurrentRow());
            return true;
        }
    } else if (pWatched == m_table.viewport() && pEvent->type() == QEvent::ContextMenu) {
        auto* pMenuEvent = static_cast<QContextMenuEvent*>(pEvent);
        const QModelIndex index = m_table.indexAt(pMenuEvent->pos());
        if (index.isValid())
            m_table.setCurrentIndex(index);
        const bool bRow = CurrentRow() >= 0;
        const bool bConnected = bRow && m_model.Info(CurrentRow()).bOpen;
        const QList<QAction*> actions = m_menuContext.actions();
        actions[0]->setEnabled(bRow);
        actions[2]->setEnabled(bConnected);
        actions[3]->setEnabled(bConnected);
        m_menuContext.popup(pMenuEvent->globalPos());
        return true;
    }
    return QDialog::eventFilter(pWatched, pEvent);
}

int CClientsDlg::CurrentRow() const
{
    const QModelIndex current = m_table.currentIndex();
    return current.isValid() ? current.row() : -1;
}

void CClientsDlg::showEvent(QShowEvent* pEvent)
{
    QDialog::showEvent(pEvent);
    m_model.SetRefreshing(true);
}

void CClientsDlg::hideEvent(QHideEvent* pEvent)
{
    m_model.SetRefreshing(false);
    QDialog::hideEvent(pEvent);
}

void CClientsDlg::UpdateButtons()
{
    const int nRow = CurrentRow();
    const bool bConnected = nRow >= 0 && m_model.Info(nRow).bOpen;
    m_buttonDisconnect.setEnabled(bConnected);
    m_buttonSend.setEnabled(bConnected);
}

void CClientsDlg::OnDisconnect()
{
    const bool bReset = (QApplication::keyboardModifiers() & Qt::ShiftModifier) != 0;
    if (!m_model.Disconnect(CurrentRow(), bReset))
        m_labelMessage.setText(QStringLiteral("The client is not connected."));
}

void CClientsDlg::OnSendPackage()
{
    const int nRow = CurrentRow();
    if (nRow < 0)
        return;
    CSendPackageDlg dlg(ClientName(nRow), this);
    if (dlg.exec() != QDialog::Accepted)
        return;
    QString strError;
    SendRepeated(nRow, dlg.Package(strError), dlg.RepeatCount(), dlg.IntervalMs());
}

QString CClientsDlg::ClientName(int nRow) const
{
    const ClientInfo& info = m_model.Info(nRow);
    return QStringLiteral("client %1 (%2)").arg(info.nConnection).arg(QString::fromStdString(SenderText(info.sender)));
}

// Handed to the worker, which reports a send it could not make on its own.
void CClientsDlg::ReportSent(int nSent, const QString& strClient)
{
    m_labelMessage.setText(QStringLiteral("Sent %1 to %2")
                               .arg(nSent == 1 ? QStringLiteral("1 package") : QStringLiteral("%1 packages").arg(nSent),
                                    strClient));
}

// The rows do not move while a repeat runs (new ones only come at the end), but Clear Closed
// may remove them, so the repeat goes by the connection's number.
void CClientsDlg::SendRepeated(int nRow, std::vector<unsigned char> bytes, int nCount,
                               int nIntervalMs)
{
    if (nRow < 0 || nRow >= m_model.rowCount())
        return;
    const QString strClient = ClientName(nRow);
    if (nIntervalMs == 0 || nCount <= 1) {
        for (int i = 0; i < nCount; ++i) {
            if (!m_model.Send(nRow, bytes)) {
                m_labelMessage.setText(QStringLiteral("The client is not connected."));
                return;
            }
        }
        ReportSent(nCount, strClient);
        return;
    }
    if (!m_model.Send(nRow, bytes)) {
        m_labelMessage.setText(QStringLiteral("The client is not connected."));
        return;
    }
    const std::uint64_t nConnection = m_model.Info(nRow).nConnection;
    auto* pTimer = new QTimer(this);
    auto pnLeft = std::make_shared<int>(nCount - 1);
    connect(pTimer, &QTimer::timeout, this, [this, pTimer, pnLeft, nConnection, bytes, nCount, strClient] {
        int nAt = -1;
        for (int i = 0; i < m_model.rowCount(); ++i)
            nAt = m_model.Info(i).nConnection == nConnection ? i : nAt;
        const bool bSent = nAt >= 0 && m_model.Send(nAt, bytes);
        if (!bSent)
            m_labelMessage.setText(QStringLiteral("Client %1 is gone.").arg(nConnection));
        if (bSent && *pnLeft == 1)
            ReportSent(nCount, strClient);
        if (!bSent || --*pnLeft == 0) {
            pTimer->stop();
            pTimer->deleteLater();
        }
    });
    pTimer->start(nIntervalMs);
}
