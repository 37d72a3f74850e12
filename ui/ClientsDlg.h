// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableView>

#include <cstdint>
#include <vector>

#include "ui/RateSparkDelegate.h"

class CClientsModel;

// The Clients window: every connection of the session with its live counts, and for a
// connected one "Disconnect" (with Shift a reset) and "Send Package...". Not modal.
class CClientsDlg : public QDialog {
    Q_OBJECT

public:
    CClientsDlg(CClientsModel& model, QWidget* pParent = nullptr);
    ~CClientsDlg() override;

    QTableView& Table() { return m_table; }
    QLabel& Message() { return m_labelMessage; }
    int CurrentRow() const;
    // The table's menu: "Show in History", "Disconnect", "Send Package...".
    QMenu& ContextMenu() { return m_menuContext; }
    // Asks for the History window filtered on the row's connection.
    void ShowRowInHistory(int nRow);
    // Sends `bytes` `nCount` times, `nIntervalMs` apart, to the row's client.
    void SendRepeated(int nRow, std::vector<unsigned char> bytes, int nCount, int nIntervalMs);

signals:
    // Double-click, Enter or the menu on a client: its packages in History.
    void ShowInHistory(std::uint64_t nConnection);

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;
    void showEvent(QShowEvent* pEvent) override;
    void hideEvent(QHideEvent* pEvent) override;

private:
    void OnDisconnect();
    void OnSendPackage();
    void UpdateButtons();
    // "client 3 (127.0.0.3:41234)".
    QString ClientName(int nRow) const;
    void ReportSent(int nSent, const QString& strClient);
    void SetUpTable();

    CClientsModel& m_model;
    // Before the table, which it outlives.
    CRateSparkDelegate m_delegateRate;
    QTableView m_table;
    QPushButton m_buttonDisconnect;
    QPushButton m_buttonSend;
    QPushButton m_buttonClear;
    QLabel m_labelMessage;
    QMenu m_menuContext;
};
