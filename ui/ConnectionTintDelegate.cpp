// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/ConnectionTintDelegate.h"

#include <QWidget>

CConnectionTintDelegate::CConnectionTintDelegate(int nConnectionColumn, QObject* pParent)
    : QStyledItemDelegate(pParent), m_nConnectionColumn(nConnectionColumn)
{
}

// Hues a golden angle apart, so that neighbouring numbers differ most; a sixth of the hue
// over the base keeps the text readable.
QColor CConnectionTintDelegate::Tint(const QColor& base, qulonglong nConnection)
{
    const int nHue = static_cast<int>((nConnection * 137) % 360);
    const QColor hue = QColor::fromHsv(nHue, 255, base.lightness() < 128 ? 200 : 255);
    constexpr double kShare = 1.0 / 6.0;
    return QColor::fromRgbF(static_cast<float>(base.redF() * (1 - kShare) + hue.redF() * kShare),
                            static_cast<float>(base.greenF() * (1 - kShare) + hue.greenF() * kShare),
                            static_cast<float>(base.blueF() * (1 - kShare) + hue.blueF() * kShare));
}

void CConnectionTintDelegate::initStyleOption(QStyleOptionViewItem* pOption, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(pOption, index);
    if (!m_bOn)
        return;
    bool bOk = false;
    const qulonglong nConnection = index.sibling(index.row(), m_nConnectionColumn).data().toULongLong(&bOk);
    if (bOk)
        pOption->backgroundBrush = Tint(pOption->palette.color(QPalette::Base), nConnection);
}
