// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

class CRulesInEffect;

// The "Responses..." window: the rules in effect, and loading another file or going back to
// the default (10 zero bytes for every package). A file with a fault keeps the rules in
// effect and shows its one line.
class CResponsesDlg : public QDialog {
    Q_OBJECT

public:
    CResponsesDlg(CRulesInEffect& rules, QWidget* pParent = nullptr);

    // Loads `strPath`; an empty text, or the fault that kept the old rules.
    QString Load(const QString& strPath);
    void UseDefault();
    // Reads the rules' file again; an empty text, or the fault that kept the old rules.
    QString Reload();
    void ShowRules();

    QLabel& Source() { return m_labelSource; }
    QPlainTextEdit& RulesText() { return m_textRules; }

signals:
    // Other rules are in effect (a file, or the default).
    void RulesChanged();

protected:
    void showEvent(QShowEvent* pEvent) override;
    void hideEvent(QHideEvent* pEvent) override;

private:
    void OnLoad();
    // Each rule on its line with how often it answered; kept still where nothing changed.
    void ShowRuleLines();

    CRulesInEffect& m_rules;
    QLabel m_labelSource;
    QPlainTextEdit m_textRules;
    QPushButton m_buttonLoad;
    QPushButton m_buttonDefault;
    QPushButton m_buttonReload;
    QPushButton m_buttonClose;
    QTimer m_timerCounts;
};
