#include "ui/ClientsDlg.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

#include "ui/ClientsModel.h"
#include "ui/SendPackageDlg.h"

CClientsDlg::CClientsDlg(CClientsModel& model, QWidget* pParent)
    : QDialog(pParent), m_model(model), m_buttonDisconnect(QStringLiteral("&Disconnect")),
      m_buttonSend(QStringLiteral("&Send Package...")), m_buttonClear(QStringLiteral("&Clear Closed"))
{
    setWindowTitle(QStringLiteral("Clients"));
    setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint);
    m_table.setModel(&m_model);
    m_table.setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table.setSelectionMode(QAbstractItemView::SingleSelection);
    m_table.verticalHeader()->hide();
    m_table.horizontalHeader()->setStretchLastSection(true);
    m_table.setItemDelegateForColumn(CClientsModel::Rate, &m_delegateRate);
    m_table.setColumnWidth(CClientsModel::Rate, m_table.fontMetrics().horizontalAdvance(QStringLiteral("Packages/s")) +
                                                    CRateSparkDelegate::kSparkWidth + 16);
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

int CClientsDlg::CurrentRow() const
{
    const QModelIndex current = m_table.currentIndex();
    return current.isValid() ? current.row() : -1;
}

void CClientsDlg::AddWindowAction(QAction* pAction)
{
    addAction(pAction);
    m_table.setContextMenuPolicy(Qt::ActionsContextMenu);
    m_table.addAction(pAction);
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
    CSendPackageDlg dlg(QStringLiteral("client %1").arg(m_model.Info(nRow).nConnection), this);
    if (dlg.exec() != QDialog::Accepted)
        return;
    QString strError;
    SendRepeated(nRow, dlg.Package(strError), dlg.RepeatCount(), dlg.IntervalMs());
}

// The rows do not move while a repeat runs (new ones only come at the end), but Clear Closed
// may remove them, so the repeat goes by the connection's number.
void CClientsDlg::SendRepeated(int nRow, std::vector<unsigned char> bytes, int nCount,
                               int nIntervalMs)
{
    if (nIntervalMs == 0 || nCount <= 1) {
        for (int i = 0; i < nCount; ++i) {
            if (!m_model.Send(nRow, bytes))
                m_labelMessage.setText(QStringLiteral("The client is not connected."));
        }
        return;
    }
    if (!m_model.Send(nRow, bytes)) {
        m_labelMessage.setText(QStringLiteral("The client is not connected."));
        return;
    }
    const std::uint64_t nConnection = m_model.Info(nRow).nConnection;
    auto* pTimer = new QTimer(this);
    auto pnLeft = std::make_shared<int>(nCount - 1);
    connect(pTimer, &QTimer::timeout, this, [this, pTimer, pnLeft, nConnection, bytes] {
        int nAt = -1;
        for (int i = 0; i < m_model.rowCount(); ++i)
            nAt = m_model.Info(i).nConnection == nConnection ? i : nAt;
        const bool bSent = nAt >= 0 && m_model.Send(nAt, bytes);
        if (!bSent)
            m_labelMessage.setText(QStringLiteral("Client %1 is gone.").arg(nConnection));
        if (!bSent || --*pnLeft == 0) {
            pTimer->stop();
            pTimer->deleteLater();
        }
    });
    pTimer->start(nIntervalMs);
}
