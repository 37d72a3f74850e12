// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "session/SessionFilter.h"
#include "session/SessionRates.h"
#include "session/SessionReader.h"
#include "ui/RateCounter.h"

class CGraphView;
class QChart;
class QDateTimeAxis;
class QGraphicsEllipseItem;
class QGraphicsSimpleTextItem;
class QLineEdit;
class QLineSeries;
class QValueAxis;
class QXYSeries;

// The Graph window: packages (or bytes) per second over the session's time, one line per
// connection or one for the History window's filter. While "Follow" is on it shows the
// newest minute (ending now while the server runs); zooming or panning turns it off, and
// "Reset Zoom" shows the whole session. The counts come from SQL on a reader connection of
// the window's own on a thread of its own (CRateCounter), a bucket per point, never row by
// row; cheap look-ups (the first and last package, the senders) use a second reader here.
// Not modal.
class CGraphDlg : public QDialog {
    Q_OBJECT

public:
    static constexpr int kRefreshMs = 250;
    static constexpr std::int64_t kFollowSpanUs = 60 * 1000000LL;
    // Buckets per line at most, and in all lines together: Qt Charts draws in time that
    // grows with the points.
    static constexpr int kMaxBuckets = 1500;
    static constexpr int kPointBudget = 24000;
    enum Source { PerConnection, OfFilter, ValuesOfField };
    enum Unit { PackagesPerSecond, BytesPerSecond };

    explicit CGraphDlg(QWidget* pParent = nullptr);
    ~CGraphDlg() override;

    // Shows `strPath`. Returns an empty text or the reason it could not be opened.
    QString OpenSession(const QString& strPath);
    // Tells whether the server runs, so that following keeps the present in view.
    void SetServerRunning(std::function<bool()> isRunning) { m_isRunning = std::move(isRunning); }
    // "Rate of the filter" follows the filter typed into `pEdit` (the History window's).
    void FollowFilterOf(QLineEdit* pEdit);

    void SetSource(Source source);
    // The field whose values "Values of a field" draws; the layouts' fields are offered.
    void SetValueField(const QString& strName);
    QComboBox& FieldBox() { return m_comboField; }
    void SetUnit(Unit unit);
    void SetFollowing(bool bFollow);
    bool IsFollowing() const { return m_checkFollow.isChecked(); }
    // Shows [nFromUs, nToUs) and stops following, as a zoom or a pan does.
    void ShowRange(std::int64_t nFromUs, std::int64_t nToUs);
    void ResetZoom();
    // Takes in what came since; following moves the view on.
    void Refresh();

    std::int64_t FromUs() const { return m_nFromUs; }
    std::int64_t ToUs() const { return m_nToUs; }
    // What the lines show: the latest counts that came.
    std::int64_t BucketUs() const { return m_answer.nBucketUs; }
    const std::map<std::uint64_t, CRateCounts::Line>& Lines() const { return m_answer.lines; }
    // Counts asked for have not all come yet.
    bool IsCounting() const { return m_counter.IsBusy(); }
    CGraphView& View() { return *m_pView; }
    QChart& Chart() { return *m_pChart; }
    QLabel& HoverLabel() { return m_labelHover; }
    QString FilterText() const { return m_strFilter; }

    // A PNG, or an SVG for a name ending ".svg". Returns an empty text or the reason.
    QString SavePicture(const QString& strPath);
    void SavePictureAs();
    static QString ProposedPictureName(const QDateTime& now);

signals:
    // A click on the graph: the moment, in microseconds since the epoch, of the bucket.
    void MomentClicked(std::int64_t nUs);

protected:
    void changeEvent(QEvent* pEvent) override;

private:
    enum class Span { Follow, Whole, Fixed };
    void CreateControls();
    void CreateChart();
    void ApplyPalette();
    void Recount();
    void SetSpan(std::int64_t nFromUs, std::int64_t nToUs);
    void AskCounts();
    void OnCounted(const RateAnswer& answer);
    std::int64_t ChooseBucket() const;
    int LineCount() const;
    void Redraw();
    QLineSeries* SeriesFor(std::uint64_t nConnection);
    QString LineName(std::uint64_t nConnection);
    void UpdateTimeAxis();
    void OnFilterEdited();
    void OnHovered(QXYSeries* pSeries, QPointF point);
    void ShowHelp();
    void UpdateFieldBox();
    Source CurrentSource() const { return static_cast<Source>(m_comboSource.currentIndex()); }
    bool ServerRunning() const { return m_isRunning && m_isRunning(); }

    SessionReader m_reader;
    SessionRates m_rates{m_reader};
    CRateCounter m_counter{[this](const RateAnswer& answer) { OnCounted(answer); }};
    RateAnswer m_answer;
    int m_nGeneration = 0;
    bool m_bOpen = false;
    QChart* m_pChart = nullptr;  // owned by the view
    CGraphView* m_pView = nullptr;
    QDateTimeAxis* m_pAxisTime = nullptr;
    QValueAxis* m_pAxisRate = nullptr;
    // The hovered point's mark and text, in the chart.
    QGraphicsEllipseItem* m_pHoverMark = nullptr;
    QGraphicsSimpleTextItem* m_pHoverText = nullptr;
    QComboBox m_comboSource;
    QComboBox m_comboUnit;
    QComboBox m_comboField;
    QCheckBox m_checkFollow;
    QPushButton m_buttonReset;
    QPushButton m_buttonSave;
    QLabel m_labelHover;
    QLabel m_labelMessage;
    QTimer m_timerRefresh;
    QTimer m_timerFilter;
    std::function<bool()> m_isRunning;
    QPointer<QLineEdit> m_pFilterEdit;
    QString m_strFilter;
    SessionFilter m_filter;
    Span m_span = Span::Follow;
    std::int64_t m_nFromUs = 0;
    std::int64_t m_nToUs = 0;
    // What the counts were last asked for.
    std::int64_t m_nAskedSeq = -1;
    std::int64_t m_nAskedFromUs = 0;
    std::int64_t m_nAskedToUs = 0;
    std::int64_t m_nAskedBucketUs = 0;
    std::map<std::uint64_t, QLineSeries*> m_series;
    std::map<std::uint64_t, std::string> m_senders;
};
