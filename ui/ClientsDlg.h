#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTableView>

#include "ui/RateSparkDelegate.h"

class CClientsModel;

// The Clients window: every connection of the session with its live counts, and for a
// connected one "Disconnect" (with Shift a reset) and "Send Package...". Not modal.
class CClientsDlg : public QDialog {
    Q_OBJECT

public:
    CClientsDlg(CClientsModel& model, QWidget* pParent = nullptr);

    QTableView& Table() { return m_table; }
    QLabel& Message() { return m_labelMessage; }
    int CurrentRow() const;
    // An entry of the main window's, with its shortcut here too and in the table's menu.
    void AddWindowAction(QAction* pAction);
    // Sends `bytes` `nCount` times, `nIntervalMs` apart, to the row's client.
    void SendRepeated(int nRow, std::vector<unsigned char> bytes, int nCount, int nIntervalMs);

protected:
    void showEvent(QShowEvent* pEvent) override;
    void hideEvent(QHideEvent* pEvent) override;

private:
    void OnDisconnect();
    void OnSendPackage();
    void UpdateButtons();

    CClientsModel& m_model;
    // Before the table, which it outlives.
    CRateSparkDelegate m_delegateRate;
    QTableView m_table;
    QPushButton m_buttonDisconnect;
    QPushButton m_buttonSend;
    QPushButton m_buttonClear;
    QLabel m_labelMessage;
};
