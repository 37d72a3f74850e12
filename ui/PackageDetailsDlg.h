#pragma once

#include <QDialog>
#include <QPlainTextEdit>

#include "ui/RowRecord.h"

// A modeless window with everything about one package row. It keeps its own copy of the
// record, so it stays as it is after the row has left the table.
class CPackageDetailsDlg : public QDialog {
    Q_OBJECT
public:
    CPackageDetailsDlg(const PackageRecord& record, QWidget* pParent);

    QString Text() const { return m_editText.toPlainText(); }

private:
    QSize TextSize() const;

    RowRecord m_record;
    QPlainTextEdit m_editText;
};
