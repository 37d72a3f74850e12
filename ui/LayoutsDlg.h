// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

class CLayoutsInEffect;

// The "Layouts..." window: the layouts in effect, and loading another file or using none.
// A file with a fault keeps the layouts in effect and shows its one line.
class CLayoutsDlg : public QDialog {
    Q_OBJECT

public:
    CLayoutsDlg(CLayoutsInEffect& layouts, QWidget* pParent = nullptr);

    // Loads `strPath`; an empty text, or the fault that kept the old layouts.
    QString Load(const QString& strPath);
    void UseNone();
    void ShowLayouts();

    QLabel& Source() { return m_labelSource; }
    QPlainTextEdit& LayoutsText() { return m_textLayouts; }

private:
    void OnLoad();

    CLayoutsInEffect& m_layouts;
    QLabel m_labelSource;
    QPlainTextEdit m_textLayouts;
    QPushButton m_buttonLoad;
    QPushButton m_buttonNone;
    QPushButton m_buttonClose;
};
