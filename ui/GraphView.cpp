// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/GraphView.h"

#include <QDateTime>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QXYSeries>

#include <algorithm>
#include <cmath>

namespace {

constexpr double kZoomStep = 0.8;
// A press that moves less than this sideways counts as a click, not as a band.
constexpr double kDragPixels = 4;
constexpr double kHoverPixels = 24;

QDateTimeAxis* TimeAxis(const QChart* pChart)
{
    // Null without a horizontal axis or when the first one is not a time axis; FromMs and ToMs
    // then return 0.
    const QList<QAbstractAxis*> axes = pChart->axes(Qt::Horizontal);
    return axes.isEmpty() ? nullptr : qobject_cast<QDateTimeAxis*>(axes.constFirst());
}

}  // namespace

CGraphView::CGraphView(QChart* pChart, QWidget* pParent) : QChartView(pChart, pParent)
{
    // Without tracking, moves arrive just while a button is held, and hovering would show nothing.
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    // Mouse positions are in the viewport's coordinates, so the band must be its child to be
    // placed by them.
    m_band.setParent(viewport());
    setFocusPolicy(Qt::StrongFocus);
    setRenderHint(QPainter::Antialiasing);
}

double CGraphView::FromMs() const
{
    const QDateTimeAxis* pAxis = TimeAxis(chart());
    return pAxis != nullptr ? static_cast<double>(pAxis->min().toMSecsSinceEpoch()) : 0;
}

double CGraphView::ToMs() const
{
    const QDateTimeAxis* pAxis = TimeAxis(chart());
    return pAxis != nullptr ? static_cast<double>(pAxis->max().toMSecsSinceEpoch()) : 0;
}

QRectF CGraphView::PlotInView() const
{
    // The plot area is in the chart's coordinates and goes through the scene to the view's, where
    // mouse positions are.
    return mapFromScene(chart()->mapToScene(chart()->plotArea())).boundingRect();
}

double CGraphView::MsAt(double x) const
{
    const QRectF plot = PlotInView();
    // Not limited to the plot: a position beside it gives a time outside the range. With a plot
    // from 100 to 500 and a range of 0 to 1000 ms, 300 gives 500 and 600 gives 1250.
    const double dFraction = plot.width() > 0 ? (x - plot.left()) / plot.width() : 0;
    return FromMs() + dFraction * (ToMs() - FromMs());
}

void CGraphView::ZoomAround(double dMs, double dFactor)
{
    // Both ends move towards `dMs` by the same factor, so it keeps its place on screen: 0 to 1000
    // around 250 by 0.8 becomes 50 to 850. The view changes nothing itself; whoever handles the
    // signal sets the axis.
    emit RangeWanted(dMs - (dMs - FromMs()) * dFactor, dMs + (ToMs() - dMs) * dFactor);
}

bool CGraphView::NearestPoint(const QPointF& pos, QXYSeries*& pSeries, QPointF& point) const
{
    const QPointF posChart = chart()->mapFromScene(mapToScene(pos.toPoint()));
    double dBest = kHoverPixels;
    for (QAbstractSeries* pAbstract : chart()->series()) {
        auto* pXY = qobject_cast<QXYSeries*>(pAbstract);
        if (pXY == nullptr || !pXY->isVisible())
            continue;
        const QList<QPointF> points = pXY->points();
        const double dMs = chart()->mapToValue(posChart, pXY).x();
        // The search needs points ordered by time, as LinePoints makes them.
        const auto it = std::lower_bound(points.begin(), points.end(), dMs,
                                         [](const QPointF& p, double d) { return p.x() < d; });
        // Just the neighbours on either side of the mouse's time are measured, which keeps
        // hovering quick on long lines. Past the last point, or in an empty line, `it` is the end
        // and is skipped.
        for (auto itNear : {it - (it != points.begin() ? 1 : 0), it}) {
            if (itNear == points.end())
                continue;
            const QPointF posPoint = chart()->mapToPosition(*itNear, pXY);
            const double dDistance = std::hypot(posPoint.x() - posChart.x(), posPoint.y() - posChart.y());
            if (dDistance < dBest) {
                dBest = dDistance;
                pSeries = pXY;
                point = *itNear;
            }
        }
    }
    // On false, `pSeries` and `point` are left as the caller set them.
    return dBest < kHoverPixels;
}

void CGraphView::wheelEvent(QWheelEvent* pEvent)
{
    // A wheel notch is 120 units; finer devices send parts of it. Two notches forward give 0.64,
    // one back 1.25.
    const double dSteps = pEvent->angleDelta().y() / 120.0;
    if (dSteps != 0)
        ZoomAround(MsAt(pEvent->position().x()), std::pow(kZoomStep, dSteps));
    pEvent->accept();
}

void CGraphView::mousePressEvent(QMouseEvent* pEvent)
{
    m_posPress = pEvent->position();
    // The range at the press is kept because panning moves the axis under the mouse. Each move is
    // worked out from this start, so shifts do not add up.
    m_dPressFromMs = FromMs();
    m_dPressToMs = ToMs();
    const bool bPan = pEvent->button() == Qt::RightButton || pEvent->button() == Qt::MiddleButton ||
                      (pEvent->button() == Qt::LeftButton && (pEvent->modifiers() & Qt::ShiftModifier));
    m_drag = bPan ? Drag::Pan : pEvent->button() == Qt::LeftButton ? Drag::Pressed : Drag::None;
    pEvent->accept();
}

void CGraphView::mouseMoveEvent(QMouseEvent* pEvent)
{
    const QPointF pos = pEvent->position();
    // Just the sideways distance counts, since a band selects time.
    if (m_drag == Drag::Pressed && std::abs(pos.x() - m_posPress.x()) >= kDragPixels)
        m_drag = Drag::Band;
    if (m_drag == Drag::Band) {
        const QRectF plot = PlotInView();
        m_band.setGeometry(QRectF(QPointF(std::min(pos.x(), m_posPress.x()), plot.top()),
                                  QPointF(std::max(pos.x(), m_posPress.x()), plot.bottom()))
                               .toRect());
        m_band.show();
    } else if (m_drag == Drag::Pan) {
        const QRectF plot = PlotInView();
        // Moving the mouse right gives a negative shift, towards earlier times, so the graph
        // follows the hand.
        const double dShift = plot.width() > 0 ? (m_posPress.x() - pos.x()) / plot.width() *
                                                     (m_dPressToMs - m_dPressFromMs)
                                               : 0;
        emit RangeWanted(m_dPressFromMs + dShift, m_dPressToMs + dShift);
    } else {
        ShowHover(pos);
    }
    pEvent->accept();
}

void CGraphView::mouseReleaseEvent(QMouseEvent* pEvent)
{
    const Drag drag = m_drag;
    // Cleared before the signals go out, so that their handlers find no drag under way.
    m_drag = Drag::None;
    m_band.hide();
    const double x = pEvent->position().x();
    // The ends are sorted, so a band may be drawn in either direction. A click, unlike a band,
    // must end inside the plot.
    if (drag == Drag::Band)
        emit RangeWanted(MsAt(std::min(x, m_posPress.x())), MsAt(std::max(x, m_posPress.x())));
    else if (drag == Drag::Pressed && PlotInView().contains(pEvent->position()))
        emit MomentClicked(MsAt(x));
    pEvent->accept();
}

void CGraphView::keyPressEvent(QKeyEvent* pEvent)
{
    const double dMiddle = (FromMs() + ToMs()) / 2;
    const double dTenth = (ToMs() - FromMs()) / 10;
    switch (pEvent->key()) {
    case Qt::Key_Plus:
    // On many keyboards plus is the shifted equals key, so zooming in works without Shift.
    case Qt::Key_Equal: ZoomAround(dMiddle, kZoomStep); break;
    case Qt::Key_Minus: ZoomAround(dMiddle, 1 / kZoomStep); break;
    case Qt::Key_Left: emit RangeWanted(FromMs() - dTenth, ToMs() - dTenth); break;
    case Qt::Key_Right: emit RangeWanted(FromMs() + dTenth, ToMs() + dTenth); break;
    // Other keys go to the base class, which decides whether to accept them.
    default: QChartView::keyPressEvent(pEvent); return;
    }
    pEvent->accept();
}

void CGraphView::leaveEvent(QEvent* pEvent)
{
    // Outside the view no more moves arrive that could end the hover.
    emit HoverLeft();
    QChartView::leaveEvent(pEvent);
}

void CGraphView::ShowHover(const QPointF& pos)
{
    QXYSeries* pSeries = nullptr;
    QPointF point;
    if (NearestPoint(pos, pSeries, point))
        emit PointHovered(pSeries, point);
    else
        emit HoverLeft();
}
