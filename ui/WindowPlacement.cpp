// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/WindowPlacement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QWidget>

#include <algorithm>

namespace {

QString GeometryKey(const QString& strKey)
{
    return QStringLiteral("windows/%1/geometry").arg(strKey);
}

QRect AvailableAround(const QWidget& main)
{
    const QScreen* pScreen = main.screen() != nullptr ? main.screen() : QGuiApplication::primaryScreen();
    return pScreen != nullptr ? pScreen->availableGeometry() : QRect(0, 0, 1024, 768);
}

// The screen a saved frame lies on, or an empty rectangle.
QRect ScreenHolding(const QRect& rect)
{
    for (const QScreen* pScreen : QGuiApplication::screens()) {
        if (pScreen->availableGeometry().contains(rect.center()))
            return pScreen->availableGeometry();
    }
    return {};
}

}  // namespace

CWindowPlacement::CWindowPlacement(QWidget& window, const QWidget& main, QString strKey)
    : QObject(&window), m_window(window), m_main(main), m_strKey(std::move(strKey))
{
    window.installEventFilter(this);
}

QRect CWindowPlacement::FitInto(QRect rect, const QRect& rectAvailable)
{
    rect.setWidth(std::min(rect.width(), rectAvailable.width()));
    rect.setHeight(std::min(rect.height(), rectAvailable.height()));
    rect.moveLeft(std::clamp(rect.left(), rectAvailable.left(), rectAvailable.right() - rect.width() + 1));
    rect.moveTop(std::clamp(rect.top(), rectAvailable.top(), rectAvailable.bottom() - rect.height() + 1));
    return rect;
}

// In order: the first side where the whole frame fits; else the side where the frame, made
// smaller to fit, keeps the most of its area (but at least half its width and height);
// else the whole frame where it covers the main window least.
QRect CWindowPlacement::Beside(const QRect& rectMain, QSize sizeFrame, const QRect& rectAvailable)
{
    sizeFrame = sizeFrame.boundedTo(rectAvailable.size());
    const QRect& a = rectAvailable;
    const QRect& m = rectMain;
    struct Side {
        QRect rectBand;
        bool bBeside;  // left or right: the frame's top follows the main window's
    };
    const Side sides[] = {
        {QRect(QPoint(m.right() + 1, a.top()), a.bottomRight()), true},
        {QRect(a.topLeft(), QPoint(m.left() - 1, a.bottom())), true},
        {QRect(QPoint(a.left(), m.bottom() + 1), a.bottomRight()), false},
        {QRect(a.topLeft(), QPoint(a.right(), m.top() - 1)), false},
    };
    const auto placeIn = [&](const Side& side, QSize size) {
        const QRect& band = side.rectBand;
        QPoint pos = side.bBeside ? QPoint(band.left() == a.left() ? band.right() + 1 - size.width() : band.left(), m.top())
                                  : QPoint(m.left(), band.top() == a.top() ? band.bottom() + 1 - size.height() : band.top());
        return QRect(pos, size);
    };
    for (const Side& side : sides) {
        if (side.rectBand.width() >= sizeFrame.width() && side.rectBand.height() >= sizeFrame.height())
            return FitInto(placeIn(side, sizeFrame), side.rectBand);
    }
    QRect rectBest;
    for (const Side& side : sides) {
        const QSize size = sizeFrame.boundedTo(side.rectBand.size());
        if (side.rectBand.isEmpty() || size.width() * 2 < sizeFrame.width() || size.height() * 2 < sizeFrame.height())
            continue;
        if (qint64{size.width()} * size.height() > qint64{rectBest.width()} * rectBest.height())
            rectBest = FitInto(placeIn(side, size), side.rectBand);
    }
    if (!rectBest.isEmpty())
        return rectBest;
    qint64 nLeastCovered = -1;
    for (const Side& side : sides) {
        const QRect rectFitted = FitInto(placeIn(side, sizeFrame), a);
        const QRect rectCovered = rectFitted.intersected(m);
        const qint64 nCovered = rectCovered.isEmpty() ? 0 : qint64{rectCovered.width()} * rectCovered.height();
        if (nLeastCovered < 0 || nCovered < nLeastCovered) {
            rectBest = rectFitted;
            nLeastCovered = nCovered;
        }
    }
    return rectBest;
}

// Frame margins are not known before the first show; the main window's stand in for them.
void CWindowPlacement::Place()
{
    const QMargins margins(m_main.geometry().left() - m_main.frameGeometry().left(),
                           m_main.geometry().top() - m_main.frameGeometry().top(),
                           m_main.frameGeometry().right() - m_main.geometry().right(),
                           m_main.frameGeometry().bottom() - m_main.geometry().bottom());
    const QRect rectSaved = QSettings().value(GeometryKey(m_strKey)).toRect();
    const QRect rectScreen = rectSaved.isValid() ? ScreenHolding(rectSaved) : QRect();
    QRect rectFrame;
    if (!rectScreen.isEmpty()) {
        rectFrame = FitInto(rectSaved.marginsAdded(margins), rectScreen);
    } else {
        const QSize sizeFrame = m_window.size().grownBy(margins);
        rectFrame = Beside(m_main.frameGeometry(), sizeFrame, AvailableAround(m_main));
    }
    const QRect rectClient = rectFrame.marginsRemoved(margins);
    m_window.resize(rectClient.size());
    m_window.move(rectFrame.topLeft());
}

void CWindowPlacement::Save()
{
    QSettings().setValue(GeometryKey(m_strKey), m_window.geometry());
}

// Kept as it changes: a window that goes with the program's end sees no hide of its own.
bool CWindowPlacement::eventFilter(QObject* pWatched, QEvent* pEvent)
{
    const QEvent::Type type = pEvent->type();
    if (pWatched == &m_window && m_window.isVisible() &&
        (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Hide))
        Save();
    return QObject::eventFilter(pWatched, pEvent);
}
