// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QStyledItemDelegate>

class QAbstractItemView;

// Draws the package table's cells. A long text (up to thousands of hex groups) is handed to
// the style cut to the part that can show in the viewport, which looks the same and keeps
// painting a screenful of such rows cheap.
class CPackageCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit CPackageCellDelegate(QAbstractItemView& view);

protected:
    void initStyleOption(QStyleOptionViewItem* pOption, const QModelIndex& index) const override;

private:
    static constexpr int kLongText = 256;

    QAbstractItemView& m_view;
};
