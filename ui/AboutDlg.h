#pragma once

#include <QDialog>

// The modal About box, made anew for every opening.
class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* pParent = nullptr);
};
