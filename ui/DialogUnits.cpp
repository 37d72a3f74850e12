// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/DialogUnits.h"

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QWidget>

namespace {

// a * b / c rounded to the nearest whole number, halves away from zero.
int MulDivRound(int a, int b, int c)
{
    // The product is taken in 64 bits because two ints can overflow 32.
    const long long product = static_cast<long long>(a) * b;
    // Division truncates towards zero, so half of `c` is added with the product's sign: -5 * 6 / 4
    // gives (-30 - 2) / 4 = -8 for -7.5.
    const long long half = (product < 0 ? -c : c) / 2;
    return static_cast<int>((product + half) / c);
}

}  // namespace

QSize DialogBaseUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    // The 52 letters' width over 26 is twice the average; adding 1 before halving rounds it, so
    // 390 gives 15, then 8.
    const int nAlphabetWidth =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return QSize((nAlphabetWidth / 26 + 1) / 2, metrics.height());
}

QRect MapDialogRect(const QRect& rectUnits, QSize sizeBase)
{
    return QRect(MulDivRound(rectUnits.x(), sizeBase.width(), 4),
                 MulDivRound(rectUnits.y(), sizeBase.height(), 8),
                 MulDivRound(rectUnits.width(), sizeBase.width(), 4),
                 MulDivRound(rectUnits.height(), sizeBase.height(), 8));
}

void PlaceInDialogUnits(QWidget* pWidget, QSize sizeBase, int x, int y, int w, int h)
{
    pWidget->setGeometry(MapDialogRect(QRect(x, y, w, h), sizeBase));
}

QFont DialogFont()
{
    QFont font = QApplication::font();
    font.setPointSize(8);
    return font;
}
