// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>

// The modal About box, made anew for every opening.
class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* pParent = nullptr);
};
