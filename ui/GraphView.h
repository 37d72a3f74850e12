// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QPointF>
#include <QRubberBand>
#include <QString>
#include <QtCharts/QChartView>

class QXYSeries;

// The chart of the Graph window and what the mouse and keys do to it: the wheel and + / -
// zoom around the pointer, a rectangle dragged with the left button zooms to its width, a
// drag with the right or middle button (or Shift and the left) and the arrow keys pan, a
// click names a moment. The view only asks; the window sets the time axis's range.
class CGraphView : public QChartView {
    Q_OBJECT

public:
    explicit CGraphView(QChart* pChart, QWidget* pParent = nullptr);

    // The time axis's range, in milliseconds since the epoch.
    double FromMs() const;
    double ToMs() const;
    // The time at `x` in the view's coordinates.
    double MsAt(double x) const;
    // The series point nearest to `pos` (view coordinates) within a few pixels.
    bool NearestPoint(const QPointF& pos, QXYSeries*& pSeries, QPointF& point) const;
    void ZoomAround(double dMs, double dFactor);

signals:
    void RangeWanted(double dFromMs, double dToMs);
    void MomentClicked(double dMs);
    void PointHovered(QXYSeries* pSeries, QPointF point);
    void HoverLeft();

protected:
    void wheelEvent(QWheelEvent* pEvent) override;
    void mousePressEvent(QMouseEvent* pEvent) override;
    void mouseMoveEvent(QMouseEvent* pEvent) override;
    void mouseReleaseEvent(QMouseEvent* pEvent) override;
    void keyPressEvent(QKeyEvent* pEvent) override;
    void leaveEvent(QEvent* pEvent) override;

private:
    enum class Drag { None, Pressed, Band, Pan };
    QRectF PlotInView() const;
    void ShowHover(const QPointF& pos);

    QRubberBand m_band{QRubberBand::Rectangle, this};
    Drag m_drag = Drag::None;
    QPointF m_posPress;
    double m_dPressFromMs = 0;
    double m_dPressToMs = 0;
};
