// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/GraphDlg.h"

#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImageWriter>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QSvgGenerator>
#include <QGraphicsEllipseItem>
#include <QGraphicsSimpleTextItem>
#include <QVBoxLayout>
#include <QtCharts/QChart>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QLegend>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "ui/GraphView.h"

namespace {

constexpr std::int64_t kSecondUs = 1000000;
// ShowRange keeps a range between these two limits, 10 ms and 400 days; SetSpan applies just the
// lower one.
constexpr std::int64_t kMinSpanUs = 10000;
constexpr std::int64_t kMaxSpanUs = 400LL * 24 * 3600 * kSecondUs;

std::int64_t NowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

QString RateText(double dValue)
{
    // Whole numbers and values from 100 up have no decimals, the rest have one: 12 gives "12",
    // 12.34 gives "12.3" and 250.7 gives "251".
    return dValue >= 100 || dValue == static_cast<std::int64_t>(dValue) ? QString::number(dValue, 'f', 0)
                                                                         : QString::number(dValue, 'f', 1);
}

// How a line's counts become points.
struct LineScale {
    std::int64_t nBucketUs;
    bool bBytes;
    // Turns a bucket's count into a rate: a bucket of 250000 us has the factor 4, so 3 packages in
    // it are 12 packages/s.
    double dPerSecond;
    // The bucket still filling: the line does not drop to zero after it.
    std::int64_t nOpenIndex;
    // A field's mean per bucket, where it has one, instead of a rate.
    bool bValues;

    double Value(const CRateCounts::Counts& counts) const
    {
        // A bucket without packages has no mean; it counts as 0 here rather than dividing by zero.
        if (bValues)
            return counts.nPackages > 0 ? counts.dValueSum / static_cast<double>(counts.nPackages) : 0;
        return static_cast<double>(bBytes ? counts.nBytes : counts.nPackages) * dPerSecond;
    }
};

// A point per bucket where most buckets have packages; else only the non-empty ones, each
// with the zeros around it, so that a long silence costs two points.
QList<QPointF> LinePoints(const CRateCounts::Line& line, const LineScale& scale)
{
    QList<QPointF> points;
    // Enough for both ways below: the dense one adds at most three points per held bucket, the
    // sparse one the bucket and up to two zeros, and either may add a zero at each end.
    points.reserve(static_cast<qsizetype>(3 * line.size() + 2));
    auto add = [&](std::int64_t nIndex, double dValue) {
        // A point stands at the start of its bucket, in milliseconds, the unit QDateTimeAxis works
        // in.
        points.append(QPointF(static_cast<double>(nIndex * scale.nBucketUs) / 1000.0, dValue));
    };
    // A value goes from one bucket that has it to the next, never to zero.
    if (scale.bValues) {
        for (const auto& [nIndex, counts] : line)
            add(nIndex, scale.Value(counts));
        return points;
    }
    // From here on the line must hold at least one bucket; Redraw skips empty lines before it
    // calls this.
    const std::int64_t nFirst = line.begin()->first;
    const std::int64_t nLast = line.rbegin()->first;
    // A zero one bucket before the first makes the line rise from the bottom instead of starting
    // in mid-air.
    add(nFirst - 1, 0);
    // Dense means that at least a third of the buckets are held: 10 held buckets spread over 30
    // indices get a point for each index, spread over 31 they take the sparse way.
    if (static_cast<std::size_t>(nLast - nFirst + 1) <= 3 * line.size()) {
        auto it = line.begin();
        for (std::int64_t nIndex = nFirst; nIndex <= nLast; ++nIndex) {
            const bool bHere = it->first == nIndex;
            add(nIndex, bHere ? scale.Value(it->second) : 0);
            // The iterator waits at the next held bucket until the index reaches it. It becomes
            // end() just after `nLast`, when the loop is over, so it is not read there.
            it = bHere ? std::next(it) : it;
        }
    } else {
        std::int64_t nPrev = nFirst;
        for (const auto& [nIndex, counts] : line) {
            // The first zero after a gap begins and the last before it ends: from bucket 5 to 9
            // they are at 6 and 8. From 5 to 7 both would fall on 6, so the second test leaves
            // one; from 5 to 6 there is none.
            if (nIndex > nPrev + 1)
                add(nPrev + 1, 0);
            if (nIndex - 1 > nPrev + 1)
                add(nIndex - 1, 0);
            add(nIndex, scale.Value(counts));
            nPrev = nIndex;
        }
    }
    // The closing zero needs a bucket that is over: with the last packages in bucket 9 it is added
    // at 10 when bucket 11 is filling, but not while 10 itself still is.
    if (nLast + 1 < scale.nOpenIndex)
        add(nLast + 1, 0);
    return points;
}

}  // namespace

// The order of the calls matters: CreateControls lays out the view and hides the hover items that
// CreateChart makes, and ApplyPalette styles the axes. After that the refresh timer drives the
// window: Refresh moves the range and asks the counter, whose answer comes back through OnCounted
// to Redraw.
CGraphDlg::CGraphDlg(QWidget* pParent)
    : QDialog(pParent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint)
{
    setModal(false);
    setWindowTitle(QStringLiteral("Graph"));
    CreateChart();
    CreateControls();
    ApplyPalette();
    m_labelMessage.setText(QStringLiteral("No session file is open."));
    m_timerRefresh.setInterval(kRefreshMs);
    connect(&m_timerRefresh, &QTimer::timeout, this, &CGraphDlg::Refresh);
    m_timerRefresh.start();
    // Each change of the filter's text restarts this timer, so the filter is parsed once typing
    // has paused for 300 ms and not at every key.
    m_timerFilter.setSingleShot(true);
    m_timerFilter.setInterval(300);
    connect(&m_timerFilter, &QTimer::timeout, this, &CGraphDlg::OnFilterEdited);
}

CGraphDlg::~CGraphDlg() = default;

void CGraphDlg::CreateChart()
{
    m_pChart = new QChart;
    m_pChart->legend()->setAlignment(Qt::AlignBottom);
    m_pChart->setMargins(QMargins(4, 4, 4, 4));
    m_pAxisTime = new QDateTimeAxis(m_pChart);
    m_pAxisRate = new QValueAxis(m_pChart);
    m_pAxisRate->setLabelFormat(QStringLiteral("%.0f"));
    m_pChart->addAxis(m_pAxisTime, Qt::AlignBottom);
    m_pChart->addAxis(m_pAxisRate, Qt::AlignLeft);
    // As children of the chart, the mark and the text are deleted with it and take positions in
    // its coordinates, which OnHovered relies on. The Z value puts them above the lines.
    m_pHoverMark = new QGraphicsEllipseItem(m_pChart);
    m_pHoverText = new QGraphicsSimpleTextItem(m_pChart);
    m_pHoverMark->setZValue(10);
    m_pHoverText->setZValue(10);
    m_pView = new CGraphView(m_pChart, this);
    m_pView->setAccessibleName(QStringLiteral("Graph"));
    m_pView->setMinimumSize(320, 200);
    connect(m_pView, &CGraphView::RangeWanted, this, [this](double dFromMs, double dToMs) {
        // The view speaks in milliseconds, as its axis does; the dialog keeps microseconds.
        ShowRange(static_cast<std::int64_t>(dFromMs * 1000), static_cast<std::int64_t>(dToMs * 1000));
    });
    connect(m_pView, &CGraphView::MomentClicked, this, [this](double dMs) {
        // The floor of 1 keeps a zero bucket width from being a divisor. Dividing and multiplying
        // back rounds down to the bucket's start: with buckets of 1000000 us, 12345678 becomes
        // 12000000.
        const std::int64_t nBucketUs = std::max<std::int64_t>(BucketUs(), 1);
        emit MomentClicked(static_cast<std::int64_t>(dMs * 1000) / nBucketUs * nBucketUs);
    });
    connect(m_pView, &CGraphView::PointHovered, this, &CGraphDlg::OnHovered);
    connect(m_pView, &CGraphView::HoverLeft, this, &CGraphDlg::ShowHelp);
}

void CGraphDlg::CreateControls()
{
    // The items must stay in the order of the Source enum, because CurrentSource casts the index
    // to it.
    m_comboSource.addItem(QStringLiteral("Rate per connection"));
    m_comboSource.addItem(QStringLiteral("Rate of the filter"));
    m_comboSource.addItem(QStringLiteral("Values of a field"));
    m_comboSource.setToolTip(QStringLiteral("One line per connection, one line of what the History "
                                            "window's filter lets through, or a field's values in "
                                            "those packages, one line per connection"));
    m_comboField.setToolTip(QStringLiteral("A field of the session's layouts"));
    m_comboField.setVisible(false);
    connect(&m_comboField, &QComboBox::activated, this, [this] { Recount(); });
    // In the order of the Unit enum, for the same reason.
    m_comboUnit.addItem(QStringLiteral("Packages/s"));
    m_comboUnit.addItem(QStringLiteral("Bytes/s"));
    m_checkFollow.setText(QStringLiteral("&Follow"));
    m_checkFollow.setChecked(true);
    m_checkFollow.setToolTip(QStringLiteral("Show the newest minute"));
    m_buttonReset.setText(QStringLiteral("&Reset Zoom"));
    m_buttonReset.setToolTip(QStringLiteral("Show the whole session"));
    m_buttonSave.setText(QStringLiteral("&Save Picture As..."));
    // In a QDialog a push button is an auto-default one, and Enter in the window would press it.
    for (QPushButton* pButton : {&m_buttonReset, &m_buttonSave})
        pButton->setAutoDefault(false);
    // Line names hold senders' names and the filter's text, which must not be read as rich text.
    m_labelHover.setTextFormat(Qt::PlainText);
    ShowHelp();
    m_labelMessage.setTextFormat(Qt::PlainText);
    // `activated` and `clicked` report the user's actions alone, so the setters may change the
    // same boxes from code without being called again.
    connect(&m_comboSource, &QComboBox::activated, this, [this](int n) { SetSource(static_cast<Source>(n)); });
    connect(&m_comboUnit, &QComboBox::activated, this, [this](int n) { SetUnit(static_cast<Unit>(n)); });
    connect(&m_checkFollow, &QCheckBox::clicked, this, &CGraphDlg::SetFollowing);
    connect(&m_buttonReset, &QPushButton::clicked, this, &CGraphDlg::ResetZoom);
    connect(&m_buttonSave, &QPushButton::clicked, this, &CGraphDlg::SavePictureAs);

    auto* pTop = new QHBoxLayout;
    pTop->addWidget(&m_comboSource);
    pTop->addWidget(&m_comboField);
    pTop->addWidget(&m_comboUnit);
    pTop->addWidget(&m_checkFollow);
    pTop->addWidget(&m_buttonReset);
    pTop->addStretch(1);
    pTop->addWidget(&m_buttonSave);
    auto* pBottom = new QHBoxLayout;
    pBottom->addWidget(&m_labelHover, 1);
    pBottom->addWidget(&m_labelMessage);
    // The layouts make the member widgets children of the dialog. As members they are destroyed
    // before the QDialog base and leave its list of children then, so nothing is deleted twice.
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addLayout(pTop);
    pLayout->addWidget(m_pView, 1);
    pLayout->addLayout(pBottom);
    resize(900, 480);
}

// The chart's theme follows the palette's lightness; its fonts follow the window's.
void CGraphDlg::ApplyPalette()
{
    const bool bDark = palette().color(QPalette::Window).lightness() < 128;
    // The theme must come first: setting it replaces brushes, pens and fonts, and would undo the
    // lines that follow.
    m_pChart->setTheme(bDark ? QChart::ChartThemeDark : QChart::ChartThemeLight);
    m_pChart->setBackgroundBrush(palette().brush(QPalette::Base));
    m_pChart->setBackgroundRoundness(0);
    m_pChart->setDropShadowEnabled(false);
    m_pView->setBackgroundBrush(palette().brush(QPalette::Base));
    for (QAbstractAxis* pAxis : {static_cast<QAbstractAxis*>(m_pAxisTime), static_cast<QAbstractAxis*>(m_pAxisRate)}) {
        pAxis->setLabelsFont(font());
        pAxis->setTitleFont(font());
        pAxis->setLabelsBrush(palette().brush(QPalette::Text));
        pAxis->setTitleBrush(palette().brush(QPalette::Text));
    }
    m_pChart->legend()->setFont(font());
    m_pHoverText->setFont(font());
    m_pHoverText->setBrush(palette().brush(QPalette::Text));
    m_pHoverMark->setPen(QPen(palette().color(QPalette::Text), 1));
    m_pChart->legend()->setLabelBrush(palette().brush(QPalette::Text));
}

void CGraphDlg::changeEvent(QEvent* pEvent)
{
    QDialog::changeEvent(pEvent);
    // The chart and its items are no widgets and do not inherit the new palette or font, so they
    // are given them again.
    if (pEvent->type() == QEvent::PaletteChange || pEvent->type() == QEvent::FontChange ||
        pEvent->type() == QEvent::StyleChange)
        ApplyPalette();
}

QString CGraphDlg::OpenSession(const QString& strPath)
{
    const std::string path = QFile::encodeName(strPath).toStdString();
    // The same file is opened twice: `m_reader` serves the quick look-ups here, `m_counter` does
    // the counting.
    m_bOpen = m_reader.Open(path);
    m_counter.Open(path);
    // Dropping the old answer keeps the previous session's lines out of the next choice of bucket.
    // Until counts come, LineCount goes by the senders instead, which is why they are read before
    // Recount.
    m_answer = RateAnswer();
    m_labelMessage.setText(m_bOpen ? QString() : QString::fromLocal8Bit(m_reader.LastError().c_str()));
    m_senders = m_bOpen ? m_rates.Senders() : std::map<std::uint64_t, std::string>{};
    Recount();
    return m_bOpen ? QString() : QString::fromLocal8Bit(m_reader.LastError().c_str());
}

void CGraphDlg::FollowFilterOf(QLineEdit* pEdit)
{
    // The former edit must stop starting the timer. Passing null ends the following, while the
    // last filter that was read stays in use.
    if (m_pFilterEdit != nullptr)
        disconnect(m_pFilterEdit, nullptr, &m_timerFilter, nullptr);
    m_pFilterEdit = pEdit;
    if (pEdit == nullptr)
        return;
    // The empty overload picks the start() without an argument, which keeps the interval set in
    // the constructor.
    connect(pEdit, &QLineEdit::textChanged, &m_timerFilter, qOverload<>(&QTimer::start));
    OnFilterEdited();
}

// A filter still being typed may not read yet; the line keeps the last one that did.
void CGraphDlg::OnFilterEdited()
{
    if (m_pFilterEdit == nullptr)
        return;
    const QString strText = m_pFilterEdit->text().trimmed();
    SessionFilter filter;
    FilterError error;
    // An unchanged text is not parsed again. On a parse error neither member changes, so
    // `m_strFilter`, which names the line, and `m_filter`, which is counted, stay a pair.
    if (strText == m_strFilter ||
        !ParseSessionFilter(strText.toStdString(), filter, error, m_reader.Layouts().Fields()))
        return;
    m_strFilter = strText;
    m_filter = filter;
    // A request for the rates per connection carries no filter, so its counts stay valid.
    if (CurrentSource() != PerConnection)
        Recount();
}

void CGraphDlg::SetSource(Source source)
{
    // Already so when the user chose the item, but needed when the call comes from code, since
    // AskCounts reads the source back from the box.
    m_comboSource.setCurrentIndex(source);
    m_comboField.setVisible(source == ValuesOfField);
    m_comboUnit.setEnabled(source != ValuesOfField);
    // Before Recount, because the request takes the field's name from this box.
    UpdateFieldBox();
    Recount();
}

void CGraphDlg::SetValueField(const QString& strName)
{
    // The box must hold the fields first: setCurrentText on a box that is not editable selects an
    // existing item, and an unknown name leaves the choice as it was.
    UpdateFieldBox();
    m_comboField.setCurrentText(strName);
    Recount();
}

// The layouts may change while the session runs.
void CGraphDlg::UpdateFieldBox()
{
    if (!m_bOpen)
        return;
    m_reader.ReloadLayouts();
    QStringList names;
    for (const FilterField& field : m_reader.Layouts().Fields())
        names << QString::fromStdString(field.name);
    QStringList shown;
    for (int i = 0; i < m_comboField.count(); ++i)
        shown << m_comboField.itemText(i);
    // With the same names the box is left alone, which spares the user's choice.
    if (names == shown)
        return;
    // Clearing the box loses the choice, so it is put back by name; if the field is gone, the
    // first one becomes current.
    const QString strCurrent = m_comboField.currentText();
    m_comboField.clear();
    m_comboField.addItems(names);
    if (names.contains(strCurrent))
        m_comboField.setCurrentText(strCurrent);
}

void CGraphDlg::SetUnit(Unit unit)
{
    m_comboUnit.setCurrentIndex(unit);
    // The counts hold packages and bytes alike, so another unit needs new points but no new count.
    Redraw();
}

void CGraphDlg::SetFollowing(bool bFollow)
{
    m_checkFollow.setChecked(bFollow);
    // Switching off freezes the range now shown. The whole session, if that is what is shown,
    // stays so, since it is not following.
    if (bFollow)
        m_span = Span::Follow;
    else if (m_span == Span::Follow)
        m_span = Span::Fixed;
    Refresh();
}

void CGraphDlg::ShowRange(std::int64_t nFromUs, std::int64_t nToUs)
{
    // Halving before adding keeps the sum from overflowing.
    const std::int64_t nMiddle = nFromUs / 2 + nToUs / 2;
    // A range too short or too long is resized around its middle: 1000000 to 1004000 becomes
    // 997000 to 1007000. A reversed one has a negative length and so gets the shortest span.
    const std::int64_t nSpan = std::clamp(nToUs - nFromUs, kMinSpanUs, kMaxSpanUs);
    m_nFromUs = nMiddle - nSpan / 2;
    m_nToUs = m_nFromUs + nSpan;
    m_span = Span::Fixed;
    m_checkFollow.setChecked(false);
    Refresh();
}

void CGraphDlg::ResetZoom()
{
    // Refresh works out the range itself, and does so again at each tick, so the view grows with
    // the session.
    m_span = Span::Whole;
    m_checkFollow.setChecked(false);
    Refresh();
}

void CGraphDlg::Recount()
{
    // AskCounts compares the sequence number, the range and the bucket, but not the source, the
    // filter or the field. A change of those must come through here, which resets the asked number
    // so that the request is not taken for one already made.
    ++m_nGeneration;
    m_nAskedSeq = -1;
    Refresh();
}

// The range the view shows now: the newest minute, the whole session or the tester's.
void CGraphDlg::SetSpan(std::int64_t nFromUs, std::int64_t nToUs)
{
    m_nFromUs = nFromUs;
    // At least 10 ms wide, so that the axis and the choice of bucket have a positive span to work
    // with.
    m_nToUs = std::max(nToUs, nFromUs + kMinSpanUs);
}

// Moves the view on and asks for the counts of what it shows; they are drawn as they come.
void CGraphDlg::Refresh()
{
    const bool bRunning = ServerRunning();
    const std::int64_t nNow = NowUs();
    std::int64_t nFirstUs = 0;
    std::int64_t nLastUs = 0;
    const bool bAny = m_bOpen && m_rates.Span(nFirstUs, nLastUs);
    if (m_span == Span::Follow) {
        // With the server stopped the minute ends at the last package, not now. The 1 is added
        // because the end is exclusive: a last package at 90000000 us gives 30000001 to 90000001.
        const std::int64_t nEnd = bRunning || !bAny ? nNow : nLastUs + 1;
        SetSpan(nEnd - kFollowSpanUs, nEnd);
    } else if (m_span == Span::Whole) {
        // At least one second, so that a session with a single package still has some width.
        if (bAny)
            SetSpan(nFirstUs, std::max({nLastUs + 1, bRunning ? nNow : 0, nFirstUs + kSecondUs}));
        else
            SetSpan(nNow - kFollowSpanUs, nNow);
    }
    // A Fixed range arrives here unchanged, yet its counts are asked for too, as packages may
    // still come into it. The axis moves at once; the lines held stay until the new counts are
    // there.
    UpdateTimeAxis();
    if (m_bOpen)
        AskCounts();
}

void CGraphDlg::AskCounts()
{
    RateRequest request;
    request.nFromUs = m_nFromUs;
    request.nToUs = m_nToUs;
    request.nBucketUs = ChooseBucket();
    request.nLastSeq = m_reader.LastSeq();
    // The values of a field are split by connection as well; just the filter's rate is a single
    // line.
    request.bPerConnection = CurrentSource() != OfFilter;
    if (CurrentSource() != PerConnection)
        request.filter = m_filter;
    if (CurrentSource() == ValuesOfField)
        request.valueField = m_comboField.currentText().toStdString();
    request.nGeneration = m_nGeneration;
    // Without a new package or a moved range, the tick of every 250 ms ends here and costs no
    // count.
    if (request.nLastSeq == m_nAskedSeq && request.nFromUs == m_nAskedFromUs && request.nToUs == m_nAskedToUs &&
        request.nBucketUs == m_nAskedBucketUs)
        return;
    m_nAskedSeq = request.nLastSeq;
    m_nAskedFromUs = request.nFromUs;
    m_nAskedToUs = request.nToUs;
    m_nAskedBucketUs = request.nBucketUs;
    m_counter.Ask(std::move(request));
}

void CGraphDlg::OnCounted(const RateAnswer& answer)
{
    m_answer = answer;
    // An answer without an error clears the message left by an earlier one.
    m_labelMessage.setText(QString::fromStdString(answer.error));
    Redraw();
}

// The width the lines have, while it still gives a fair number of points; a new one when
// the view has become too wide or too narrow for it, so that a zoom step mostly reads nothing.
std::int64_t CGraphDlg::ChooseBucket() const
{
    const int nLines = LineCount();
    // Buckets per line, from the budget shared by all: 10 lines would get 2400 and are held to
    // 1500, 40 lines get 600, and 400 lines get 100 rather than 60. LineCount is at least 1, so
    // the division is sound.
    const int nMax = std::clamp(kPointBudget / nLines, 100, kMaxBuckets);
    const std::int64_t nSpan = m_nToUs - m_nFromUs;
    const std::int64_t nFresh = RateBucketUs(nSpan, nMax);
    const std::int64_t nNow = m_answer.nBucketUs;
    if (nNow <= 0 || nNow == nFresh)
        return nFresh;
    const std::int64_t nBuckets = nSpan / nNow;
    // The upper bounds allow twice the budget and the lower one a fifth of the wanted number,
    // which leaves room to zoom without a new width. One line with buckets of 1 s keeps them while
    // the view spans 300 to 1500 of them; with 40 lines it is 120 to 1200.
    const bool bFair = nBuckets <= kMaxBuckets && nBuckets * nLines <= 2 * kPointBudget && nBuckets * 5 >= nMax;
    return bFair ? nNow : nFresh;
}

// The lines held, before the first count the senders of the file.
int CGraphDlg::LineCount() const
{
    if (CurrentSource() == OfFilter)
        return 1;
    const std::size_t nHeld = m_answer.lines.size();
    return static_cast<int>(std::max<std::size_t>(1, nHeld > 0 ? nHeld : m_senders.size()));
}

void CGraphDlg::Redraw()
{
    // Before an answer has a width, 1 keeps the divisions below defined.
    const std::int64_t nBucketUs = std::max<std::int64_t>(m_answer.nBucketUs, 1);
    const bool bBytes = m_comboUnit.currentIndex() == BytesPerSecond;
    const bool bValues = !m_answer.valueField.empty();
    // With the server stopped no bucket is filling, and the largest index lets each line close
    // with its zero.
    const LineScale scale{nBucketUs, bBytes, 1e6 / static_cast<double>(nBucketUs),
                          ServerRunning() ? NowUs() / nBucketUs : INT64_MAX, bValues};
    // Values start from reversed extremes, so that the first one seen sets both ends. Rates start
    // from 0, which keeps the zero line in the range.
    double dMin = bValues ? std::numeric_limits<double>::max() : 0;
    double dMax = bValues ? std::numeric_limits<double>::lowest() : 0;
    std::map<std::uint64_t, QLineSeries*> kept;
    const bool bNewSender = std::any_of(m_answer.lines.begin(), m_answer.lines.end(),
                                        [this](const auto& line) { return m_senders.count(line.first) == 0; });
    // The senders are looked up again just when a connection turns up that is not in the map, not
    // at each redraw.
    if (m_answer.bPerConnection && bNewSender)
        m_senders = m_rates.Senders();
    for (const auto& [nConnection, line] : m_answer.lines) {
        if (line.empty())
            continue;
        // The axis is fitted to the buckets in view, including the one the end falls in, although
        // the whole line is drawn.
        const auto itFrom = line.lower_bound(m_nFromUs / nBucketUs);
        const auto itTo = line.upper_bound(m_nToUs / nBucketUs);
        for (auto it = itFrom; it != itTo; ++it) {
            dMin = std::min(dMin, scale.Value(it->second));
            dMax = std::max(dMax, scale.Value(it->second));
        }
        // This looks in `m_series`, so it must run before the erase below.
        QLineSeries* pSeries = SeriesFor(nConnection);
        // Replacing the points in one call updates the chart once instead of once per point.
        pSeries->replace(LinePoints(line, scale));
        kept[nConnection] = pSeries;
        m_series.erase(nConnection);
    }
    // What is left in `m_series` had no data in this answer. removeSeries hands the series back to
    // the caller, so it has to be deleted here.
    for (auto& [nConnection, pSeries] : m_series) {
        m_pChart->removeSeries(pSeries);
        delete pSeries;
    }
    m_series = std::move(kept);
    m_pAxisRate->setTitleText(bValues ? QString::fromStdString(m_answer.valueField)
                              : bBytes ? QStringLiteral("bytes/s")
                                       : QStringLiteral("packages/s"));
    m_pAxisRate->setLabelFormat(bValues ? QStringLiteral("%g") : QStringLiteral("%.0f"));
    // Still reversed means that no value lies in view.
    if (dMin > dMax)
        dMin = dMax = 0;
    // A twentieth of the spread is left free: values from 10 to 30 get 9 to 31. Equal values have
    // no spread and take a twentieth of their size, at least 1, so 200 gets 190 to 210 and a rate
    // of 0 gets 0 to 1.
    const double dMargin = dMax > dMin ? (dMax - dMin) * 0.05 : std::max(1.0, std::abs(dMax) * 0.05);
    m_pAxisRate->setRange(bValues || dMin < 0 ? dMin - dMargin : 0, dMax + dMargin);
    m_pAxisRate->applyNiceNumbers();
}

QLineSeries* CGraphDlg::SeriesFor(std::uint64_t nConnection)
{
    const QString strName = LineName(nConnection);
    const auto it = m_series.find(nConnection);
    if (it != m_series.end()) {
        // Setting a name makes the legend lay itself out again, so it is done on a change alone.
        if (it->second->name() != strName)
            it->second->setName(strName);
        return it->second;
    }
    auto* pSeries = new QLineSeries;
    pSeries->setName(strName);
    // The series must be in the chart before an axis can be attached to it. The chart owns it from
    // here until Redraw removes it.
    m_pChart->addSeries(pSeries);
    pSeries->attachAxis(m_pAxisTime);
    pSeries->attachAxis(m_pAxisRate);
    return pSeries;
}

QString CGraphDlg::LineName(std::uint64_t nConnection)
{
    if (!m_answer.bPerConnection)
        return m_strFilter.isEmpty() ? QStringLiteral("Rate of the filter (every package)")
                                     : QStringLiteral("Rate of the filter \"%1\"").arg(m_strFilter);
    // A connection without a known or non-empty sender name is shown by its number.
    const auto it = m_senders.find(nConnection);
    return it != m_senders.end() && !it->second.empty() ? QString::fromStdString(it->second)
                                                        : QStringLiteral("connection %1").arg(nConnection);
}

void CGraphDlg::UpdateTimeAxis()
{
    const std::int64_t nSpan = m_nToUs - m_nFromUs;
    // Beyond two days the date matters more than the seconds; under 20 s the labels need
    // milliseconds to differ.
    const char* pszFormat = nSpan > 2 * 24 * 3600 * kSecondUs ? "MM-dd HH:mm"
                            : nSpan >= 20 * kSecondUs         ? "HH:mm:ss"
                                                              : "HH:mm:ss.zzz";
    m_pAxisTime->setFormat(QString::fromLatin1(pszFormat));
    // About 140 pixels for each label: a view 900 wide gets 6.
    m_pAxisTime->setTickCount(std::clamp(m_pView->width() / 140, 2, 10));
    // CGraphView reads its range back from this axis for zooming and panning, so it works on whole
    // milliseconds.
    m_pAxisTime->setRange(QDateTime::fromMSecsSinceEpoch(m_nFromUs / 1000),
                          QDateTime::fromMSecsSinceEpoch(m_nToUs / 1000));
}

void CGraphDlg::OnHovered(QXYSeries* pSeries, QPointF point)
{
    const QString strTime = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(point.x()))
                                .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    const QString strUnit = !m_answer.valueField.empty()                  ? QString::fromStdString(m_answer.valueField)
                            : m_comboUnit.currentIndex() == BytesPerSecond ? QStringLiteral("bytes/s")
                                                                           : QStringLiteral("packages/s");
    // One call with all four texts fills the places together, so a "%1" inside a series name is
    // not taken for a place.
    const QString strText = QStringLiteral("%1  %2: %3 %4").arg(strTime, pSeries->name(), RateText(point.y()), strUnit);
    m_labelHover.setText(strText);
    // Beside the point in the chart too, kept inside the plot.
    const QPointF pos = m_pChart->mapToPosition(point, pSeries);
    m_pHoverMark->setRect(QRectF(pos - QPointF(3, 3), QSizeF(6, 6)));
    m_pHoverMark->setBrush(pSeries->color());
    // The label in the chart leaves out the date, which is the first 11 characters with its space.
    m_pHoverText->setText(QStringLiteral("%1  %2 %3").arg(strTime.mid(11), RateText(point.y()), strUnit));
    const QRectF plot = m_pChart->plotArea();
    const QSizeF size = m_pHoverText->boundingRect().size();
    // The text goes to the right of the point and above it, pushed back where it would leave the
    // plot. The inner max is for a text larger than the plot: std::clamp requires that its upper
    // limit is not below the lower one.
    m_pHoverText->setPos(std::clamp(pos.x() + 8, plot.left(), std::max(plot.left(), plot.right() - size.width())),
                         std::clamp(pos.y() - size.height() - 4, plot.top(), std::max(plot.top(), plot.bottom() - size.height())));
    m_pHoverMark->show();
    m_pHoverText->show();
}

// What the mouse does, where the hover's text goes when no point is near.
void CGraphDlg::ShowHelp()
{
    m_pHoverMark->hide();
    m_pHoverText->hide();
    m_labelHover.setText(QStringLiteral("Wheel or + and -: zoom; drag: zoom to a stretch; right drag, "
                                        "Shift+drag or the arrow keys: pan; click: that moment in History"));
}

// ---- Pictures ----

QString CGraphDlg::ProposedPictureName(const QDateTime& now)
{
    return QStringLiteral("tolvane-graph-%1.png").arg(now.toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

QString CGraphDlg::SavePicture(const QString& strPath)
{
    // The ending alone chooses the format; a name with any other ending gets PNG data.
    if (strPath.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive)) {
        QFile file(strPath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QStringLiteral("%1 could not be written: %2").arg(strPath, file.errorString());
        QSvgGenerator generator;
        generator.setOutputDevice(&file);
        generator.setSize(m_pView->size());
        generator.setViewBox(m_pView->rect());
        generator.setTitle(QStringLiteral("Graph"));
        QPainter painter(&generator);
        m_pView->render(&painter);
        // Ending the painter completes the SVG document, so it has to come before the file is
        // closed.
        painter.end();
        file.close();
        // Asked after closing, because buffered data may fail to be written as late as that.
        return file.error() == QFileDevice::NoError
                   ? QString()
                   : QStringLiteral("%1 could not be written: %2").arg(strPath, file.errorString());
    }
    QImageWriter writer(strPath, "png");
    if (!writer.write(m_pView->grab().toImage()))
        return QStringLiteral("%1 could not be written: %2").arg(strPath, writer.errorString());
    return {};
}

void CGraphDlg::SavePictureAs()
{
    QFileDialog dlgFile(this, QStringLiteral("Save Picture As"), QString(),
                        QStringLiteral("PNG pictures (*.png);;SVG pictures (*.svg)"));
    dlgFile.setAcceptMode(QFileDialog::AcceptSave);
    dlgFile.setDefaultSuffix(QStringLiteral("png"));
    dlgFile.selectFile(ProposedPictureName(QDateTime::currentDateTime()));
    // A name typed without an ending gets that of the chosen file type, from which SavePicture
    // then takes the format.
    connect(&dlgFile, &QFileDialog::filterSelected, &dlgFile, [&dlgFile](const QString& strFilter) {
        const bool bSvg = strFilter.contains(QStringLiteral("svg"));
        dlgFile.setDefaultSuffix(bSvg ? QStringLiteral("svg") : QStringLiteral("png"));
    });
    if (dlgFile.exec() != QDialog::Accepted || dlgFile.selectedFiles().isEmpty())
        return;
    const QString strError = SavePicture(dlgFile.selectedFiles().constFirst());
    if (!strError.isEmpty())
        QMessageBox::warning(this, QStringLiteral("Save Picture As"), strError);
}
