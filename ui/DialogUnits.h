// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QRect>
#include <QSize>

class QFont;
class QWidget;

// Dialog units: a quarter of the font's average character width across, an eighth of its
// height down, so a layout keeps its proportions in any font.
QSize DialogBaseUnits(const QFont& font);
QRect MapDialogRect(const QRect& rectUnits, QSize sizeBase);

// Places `pWidget` at the dialog-unit rectangle (x, y, w, h) in its parent.
void PlaceInDialogUnits(QWidget* pWidget, QSize sizeBase, int x, int y, int w, int h);

// The font both dialogs are laid out in: the desktop's font at 8 points.
QFont DialogFont();
