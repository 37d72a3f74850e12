// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QRect>
#include <QString>

class QWidget;

// Where a window of its own opens: where the user last left it (kept with QSettings under
// `strKey`), else beside the main window so as not to cover it; always inside the available
// area of a screen, and never larger than it, at any scale factor.
class CWindowPlacement : public QObject {
    Q_OBJECT

public:
    CWindowPlacement(QWidget& window, const QWidget& main, QString strKey);

    // Before the window's first show.
    void Place();
    void Save();

    // The frame of `sizeFrame` beside `rectMain` in `rectAvailable`: right, left, below or
    // above, whichever has room, else where it covers least; moved and shrunk to fit.
    static QRect Beside(const QRect& rectMain, QSize sizeFrame, const QRect& rectAvailable);
    // `rect` moved (and shrunk where it must) into `rectAvailable`.
    static QRect FitInto(QRect rect, const QRect& rectAvailable);

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;

private:
    QWidget& m_window;
    const QWidget& m_main;
    QString m_strKey;
};
