// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>

#include "platform/AllowList.h"
#include "platform/ListenAddress.h"

// "Listen on...": the address the server listens on, picked from the machine's addresses or
// typed, and the peers it lets in. OK takes them only when both read well and the address is
// one of this machine's; otherwise a message box says why and the dialog keeps what was
// typed.
class CListenDlg : public QDialog {
    Q_OBJECT

public:
    // `strAddress` and `strAllow` as they stand now ("" for every IPv4 address, everyone).
    CListenDlg(const QString& strAddress, const QString& strAllow, QWidget* pParent = nullptr);

    // One line saying what is wrong with the texts, or an empty text when they read well; then
    // Listen() and Allow() hold what they say.
    QString Check();
    void accept() override;

    QLineEdit& AddressField() { return m_editAddress; }
    QLineEdit& AllowField() { return m_editAllow; }
    QListWidget& Addresses() { return m_listAddresses; }
    QString AddressText() const { return m_editAddress.text().trimmed(); }
    QString AllowText() const { return m_editAllow.text().trimmed(); }
    const ListenAddress& Listen() const { return m_listen; }
    const AllowList& Allow() const { return m_allow; }

private:
    void FillAddresses();

    QListWidget m_listAddresses;
    QLineEdit m_editAddress;
    QLineEdit m_editAllow;
    QDialogButtonBox m_buttons;
    ListenAddress m_listen;
    AllowList m_allow;
};
