// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/ListenDlg.h"

#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

#include "platform/LocalAddresses.h"

namespace {

constexpr int kAddressRole = Qt::UserRole;

void AddChoice(QListWidget& list, const QString& strAddress, const QString& strLabel)
{
    auto* pItem = new QListWidgetItem(strLabel, &list);
    pItem->setData(kAddressRole, strAddress);
}

}  // namespace

CListenDlg::CListenDlg(const QString& strAddress, const QString& strAllow, QWidget* pParent)
    : QDialog(pParent), m_buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel)
{
    setWindowTitle(QStringLiteral("Listen on"));
    m_editAddress.setText(strAddress.isEmpty() ? QStringLiteral("0.0.0.0") : strAddress);
    m_editAllow.setText(strAllow);
    m_editAllow.setPlaceholderText(QStringLiteral("everyone"));
    m_editAllow.setToolTip(QStringLiteral("Addresses and blocks, comma-separated: "
                                          "127.0.0.0/8,10.1.2.0/24,fd00::/8"));
    FillAddresses();
    auto* pForm = new QFormLayout;
    pForm->addRow(QStringLiteral("&Address:"), &m_editAddress);
    pForm->addRow(QStringLiteral("A&llow only:"), &m_editAllow);
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addWidget(new QLabel(QStringLiteral("This machine's addresses:"), this));
    pLayout->addWidget(&m_listAddresses);
    pLayout->addLayout(pForm);
    pLayout->addWidget(&m_buttons);
    // Only a choice fills the field: the list taking the focus makes its first row current
    // without choosing it.
    connect(&m_listAddresses, &QListWidget::itemSelectionChanged, this, [this] {
        const QList<QListWidgetItem*> items = m_listAddresses.selectedItems();
        if (!items.isEmpty())
            m_editAddress.setText(items.front()->data(kAddressRole).toString());
    });
    m_editAddress.setFocus();
    connect(&m_buttons, &QDialogButtonBox::accepted, this, &CListenDlg::accept);
    connect(&m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    resize(420, 360);
}

void CListenDlg::FillAddresses()
{
    AddChoice(m_listAddresses, QStringLiteral("0.0.0.0"),
              QStringLiteral("0.0.0.0 (every IPv4 address)"));
    AddChoice(m_listAddresses, QStringLiteral("::"),
              QStringLiteral(":: (every IPv6 address, and IPv4 where the system allows)"));
    for (const InterfaceAddress& local : ListLocalAddresses()) {
        const QString strAddress = QString::fromStdString(local.address.AddressText());
        AddChoice(m_listAddresses, strAddress,
                  QStringLiteral("%1 (%2)").arg(strAddress, QString::fromStdString(local.strInterface)));
    }
}

QString CListenDlg::Check()
{
    ListenAddress listen;
    std::string error;
    if (!ParseListenAddress(AddressText().toStdString(), listen, error))
        return QString::fromStdString(error);
    if (listen.bPortGiven)
        return QStringLiteral("--listen '%1': the port goes into the Port field").arg(AddressText());
    if (!CheckListenAddress(AddressText().toStdString(), listen, error))
        return QString::fromStdString(error);
    AllowList allow;
    if (!AllowText().isEmpty() && !AllowList::Parse(AllowText().toStdString(), allow, error))
        return QString::fromStdString(error);
    m_listen = listen;
    m_allow = allow;
    return {};
}

void CListenDlg::accept()
{
    const QString strError = Check();
    if (!strError.isEmpty()) {
        QMessageBox::warning(this, windowTitle(), strError);
        return;
    }
    QDialog::accept();
}
