// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/RateSparkDelegate.h"

#include <QPainter>
#include <QPolygonF>

#include <algorithm>

#include "ui/ClientsModel.h"

// Paints the cell as usual, then draws the rate history from the model over its left part as one
// line, scaled to its own highest value. sizeHint asks for the extra width that this line takes
// up, so the two must agree on kSparkWidth and the margins.
void CRateSparkDelegate::paint(QPainter* pPainter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const
{
    QStyledItemDelegate::paint(pPainter, option, index);
    const QVariantList values = index.data(CClientsModel::RateHistoryRole).toList();
    if (values.size() < 2)
        return;
    // Starting at 1 avoids a division by zero and keeps an idle connection's line flat along the
    // bottom.
    double dMax = 1;
    for (const QVariant& value : values)
        dMax = std::max(dMax, value.toDouble());
    const QRectF rect = QRectF(option.rect).adjusted(3, 3, 0, -3);
    // N points have N - 1 gaps between them, so a full history spans exactly kSparkWidth.
    const double dStep = kSparkWidth / static_cast<double>(CClientsModel::kHistorySeconds - 1);
    // The newest second at the right end, so that a line shorter than a minute grows leftwards.
    const double dLeft = rect.left() + kSparkWidth - dStep * static_cast<double>(values.size() - 1);
    QPolygonF line;
    for (qsizetype i = 0; i < values.size(); ++i)
        line << QPointF(dLeft + dStep * static_cast<double>(i),
                        rect.bottom() - values[i].toDouble() / dMax * rect.height());
    // The view goes on using this painter for other cells, so the pen and the render hint must be
    // put back.
    pPainter->save();
    pPainter->setRenderHint(QPainter::Antialiasing);
    const bool bSelected = (option.state & QStyle::State_Selected) != 0;
    pPainter->setPen(QPen(option.palette.color(bSelected ? QPalette::HighlightedText : QPalette::Link), 1));
    pPainter->drawPolyline(line);
    pPainter->restore();
}

QSize CRateSparkDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QSize size = QStyledItemDelegate::sizeHint(option, index);
    // The 6 are the 3 pixels that paint leaves at the left and 3 more after the line.
    return {size.width() + kSparkWidth + 6, size.height()};
}
