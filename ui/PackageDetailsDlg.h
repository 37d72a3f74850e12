// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>
#include <QPlainTextEdit>

#include <memory>

#include "ui/RowRecord.h"

class PackageLayouts;

// A modeless window with everything about one package row. It keeps its own copy of the
// record, so it stays as it is after the row has left the table. With layouts, the values of
// the one that applies are shown field by field.
class CPackageDetailsDlg : public QDialog {
    Q_OBJECT
public:
    CPackageDetailsDlg(const PackageRecord& record, QWidget* pParent,
                       const std::shared_ptr<const PackageLayouts>& pLayouts = nullptr);

    QString Text() const { return m_editText.toPlainText(); }

private:
    QSize TextSize() const;

    RowRecord m_record;
    QPlainTextEdit m_editText;
};
