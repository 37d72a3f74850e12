// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/PackageCellDelegate.h"

#include <QAbstractItemView>
#include <QFontMetrics>

CPackageCellDelegate::CPackageCellDelegate(QAbstractItemView& view)
    : QStyledItemDelegate(&view), m_view(view)
{
}

void CPackageCellDelegate::initStyleOption(QStyleOptionViewItem* pOption,
                                           const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(pOption, index);
    QString& text = pOption->text;
    if (text.size() <= kLongText)
        return;
    // The text starts at the cell's left edge; past the viewport's right edge nothing shows.
    // The kept prefix reaches beyond that, and beyond the cell's own end, by a margin for
    // the elision mark, so a column narrowed by the user elides at the same place.
    const QRect& rect = pOption->rect;
    const int nVisible = std::min(rect.right(), m_view.viewport()->width()) - rect.left();
    const QFontMetrics fm(pOption->font);
    const int nNeeded = std::max(nVisible, 0) + 4 * fm.maxWidth() + 32;
    qsizetype nKeep = kLongText;
    while (nKeep < text.size() && fm.horizontalAdvance(text, static_cast<int>(nKeep)) < nNeeded)
        nKeep *= 2;
    if (nKeep < text.size())
        text.truncate(nKeep);
}
