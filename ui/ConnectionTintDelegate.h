// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QStyledItemDelegate>

// Gives each connection's rows a tint of its own, made from the palette's base colour so
// that it reads under light and dark themes alike; off until switched on.
class CConnectionTintDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    // `nConnectionColumn`: where the row's connection number stands.
    CConnectionTintDelegate(int nConnectionColumn, QObject* pParent);

    void SetOn(bool bOn) { m_bOn = bOn; }
    bool IsOn() const { return m_bOn; }
    static QColor Tint(const QColor& base, qulonglong nConnection);

protected:
    void initStyleOption(QStyleOptionViewItem* pOption, const QModelIndex& index) const override;

private:
    int m_nConnectionColumn;
    bool m_bOn = false;
};
