// SPDX-License-Identifier: GPL-3.0-or-later
// The Graph window over the session file of the real dialog and its worker, and over a
// session of known arrival times.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <QtCharts/QChart>
#include <QtCharts/QLegend>
#include <QtCharts/QLegendMarker>
#include <QtCharts/QXYSeries>

#include <algorithm>
#include <memory>
#include <string>

#include "server/WindowOps.h"
#include "session/SessionStore.h"
#include "tests/DialogTestTools.h"
#include "tests/LoopbackClient.h"
#include "tests/support/TestPackages.h"
#include "ui/ClientsDlg.h"
#include "ui/ConnectionTools.h"
#include "ui/GraphDlg.h"
#include "ui/GraphView.h"
#include "ui/HistoryDlg.h"
#include "ui/TolvaneDlg.h"

namespace {

constexpr std::int64_t kSecondUs = 1000000;

std::int64_t CountedPackages(const CGraphDlg& graph)
{
    std::int64_t n = 0;
    for (const auto& [nConnection, line] : graph.Lines()) {
        for (const auto& [nIndex, counts] : line)
            n += counts.nPackages;
    }
    return n;
}

QXYSeries* SeriesNamed(CGraphDlg& graph, const QString& strName)
{
    for (QAbstractSeries* pSeries : graph.Chart().series()) {
        if (pSeries->name() == strName)
            return qobject_cast<QXYSeries*>(pSeries);
    }
    return nullptr;
}

// Where `point` of `pSeries` is drawn, in the view's viewport.
QPoint PointInView(CGraphDlg& graph, QXYSeries* pSeries, const QPointF& point)
{
    const QPointF posChart = graph.Chart().mapToPosition(point, pSeries);
    return graph.View().mapFromScene(graph.Chart().mapToScene(posChart));
}

// The first point of a series above zero.
QPointF FirstPeak(const QXYSeries& series)
{
    for (const QPointF& point : series.points()) {
        if (point.y() > 0)
            return point;
    }
    return {};
}

void Wheel(CGraphView& view, QPoint pos, int nDelta)
{
    QWheelEvent event(pos, view.viewport()->mapToGlobal(pos), QPoint(), QPoint(0, nDelta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.viewport(), &event);
}

class GraphWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_strOldDir = QDir::currentPath();
        QDir::setCurrent(m_dir.path());
        m_path = m_dir.filePath(QStringLiteral("session.sqlite")).toStdString();
    }
    void TearDown() override
    {
        m_pDlg.reset();
        QDir::setCurrent(m_strOldDir);
    }

    void StartServer()
    {
        m_pDlg = std::make_unique<CTolvaneDlg>();
        ASSERT_EQ(m_pDlg->StartSession(QString::fromStdString(m_path), 1766300000000000), "");
        ASSERT_TRUE(ShowActive(*m_pDlg));
        m_port = FreePort();
        static_cast<QLineEdit*>(m_pDlg->GetDlgItem(IDC_EDIT_PORT))->setText(QString::number(m_port));
        static_cast<QPushButton*>(m_pDlg->GetDlgItem(IDC_BUTTON_SERVER))->click();
    }

    void Send(LoopbackClient& client, const char* pszTag, int nCount)
    {
        if (!client.Connected()) {
            ASSERT_TRUE(client.Connect(m_port));
        }
        for (int n = 0; n < nCount; ++n)
            ASSERT_TRUE(client.Send(MakeCountingPackage(pszTag, 10)));
    }

    QTemporaryDir m_dir;
    QString m_strOldDir;
    std::string m_path;
    std::unique_ptr<CTolvaneDlg> m_pDlg;
    std::uint16_t m_port = 0;
};

}  // namespace

TEST_F(GraphWindowTest, FollowsTheServerOneLinePerSenderAndZoomingStopsIt)
{
    StartServer();
    LoopbackClient pump, valve;
    Send(pump, "pump", 30);
    Send(valve, "valve", 20);

    // Ctrl+G in the main window; the entry is in the History and Clients windows too.
    QTest::keyClick(m_pDlg.get(), Qt::Key_G, Qt::ControlModifier);
    CGraphDlg* pGraph = m_pDlg->GraphWindow();
    ASSERT_NE(pGraph, nullptr);
    CGraphDlg& graph = *pGraph;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&graph));
    EXPECT_EQ(graph.windowTitle(), "Graph");
    EXPECT_EQ(graph.View().accessibleName(), "Graph");
    EXPECT_FALSE(graph.isModal());
    m_pDlg->ShowHistory();
    EXPECT_TRUE(m_pDlg->HistoryWindow()->actions().contains(m_pDlg->GetGraphAction()));
    EXPECT_TRUE(m_pDlg->HistoryWindow()->ContextMenu().actions().contains(m_pDlg->GetGraphAction()));
    EXPECT_TRUE(m_pDlg->HistoryWindow()->ViewMenu().actions().contains(m_pDlg->GetGraphAction()));
    CClientsDlg& clients = m_pDlg->Tools().ShowClients();
    EXPECT_TRUE(clients.actions().contains(m_pDlg->GetGraphAction()));
    EXPECT_TRUE(clients.ContextMenu().actions().contains(m_pDlg->GetGraphAction()));
    m_pDlg->ShowGraph();
    EXPECT_EQ(m_pDlg->GraphWindow(), &graph);  // one per program

    // Following: the newest minute, ending now, one line per connection named by its sender.
    EXPECT_TRUE(graph.IsFollowing());
    ASSERT_TRUE(WaitUntil([&] { return CountedPackages(graph) == 50; })) << CountedPackages(graph);
    EXPECT_EQ(graph.ToUs() - graph.FromUs(), CGraphDlg::kFollowSpanUs);
    const QString strPump = QStringLiteral("127.0.0.1:%1").arg(pump.LocalPort());
    const QString strValve = QStringLiteral("127.0.0.1:%1").arg(valve.LocalPort());
    ASSERT_TRUE(WaitUntil([&] { return SeriesNamed(graph, strPump) && SeriesNamed(graph, strValve); }));
    QXYSeries& series = *SeriesNamed(graph, strPump);
    EXPECT_EQ(graph.Chart().legend()->markers(&series).size(), 1);
    const std::int64_t nToBefore = graph.ToUs();
    Send(pump, "pump", 5);
    ASSERT_TRUE(WaitUntil([&] { return CountedPackages(graph) == 55 && graph.ToUs() > nToBefore; }));

    // The hover names the time, the sender and the rate of the point under the mouse.
    const QPointF peak = FirstPeak(series);
    ASSERT_GT(peak.y(), 0);
    // From elsewhere first: a move to where the pointer already is tells nothing.
    QTest::mouseMove(graph.View().viewport(), PointInView(graph, &series, peak) + QPoint(60, 60));
    QTest::mouseMove(graph.View().viewport(), PointInView(graph, &series, peak));
    EXPECT_TRUE(graph.HoverLabel().text().contains(strPump)) << graph.HoverLabel().text().toStdString();
    EXPECT_TRUE(graph.HoverLabel().text().contains(QStringLiteral("packages/s")));

    // A click puts History at the first package of that moment.
    QSignalSpy clicked(&graph, &CGraphDlg::MomentClicked);
    QTest::mouseClick(graph.View().viewport(), Qt::LeftButton, {}, PointInView(graph, &series, peak));
    ASSERT_EQ(clicked.size(), 1);
    const std::int64_t nMomentUs = clicked.at(0).at(0).toLongLong();
    CHistoryDlg& history = *m_pDlg->HistoryWindow();
    const int nRow = history.Table().currentIndex().row();
    ASSERT_GE(nRow, 0);
    EXPECT_FALSE(history.IsFollowing());
    EXPECT_GE(history.Model().Row(nRow)->nArrivalUs, nMomentUs);
    if (nRow > 0) {
        EXPECT_LT(history.Model().Row(nRow - 1)->nArrivalUs, nMomentUs);
    }

    // The wheel zooms around the mouse and stops following; so does a pan.
    Wheel(graph.View(), PointInView(graph, &series, peak), 120);
    EXPECT_FALSE(graph.IsFollowing());
    EXPECT_EQ(graph.ToUs() - graph.FromUs(), CGraphDlg::kFollowSpanUs * 8 / 10);
    const std::int64_t nFrom = graph.FromUs();
    QTest::keyClick(&graph.View(), Qt::Key_Left);
    EXPECT_LT(graph.FromUs(), nFrom);
    Send(valve, "valve", 3);
    ASSERT_TRUE(WaitUntil([&] { return history.Model().rowCount() == 58; }));
    EXPECT_LT(graph.FromUs(), nFrom);  // stays where the tester put it

    // A rectangle zooms to its width.
    const QRect plot = graph.View().mapFromScene(graph.Chart().mapToScene(graph.Chart().plotArea())).boundingRect();
    const QPoint posLeft(plot.left() + plot.width() / 4, plot.center().y());
    const QPoint posRight(plot.left() + plot.width() / 2, plot.center().y());
    const double dExpectedFrom = graph.View().MsAt(posLeft.x());
    QTest::mousePress(graph.View().viewport(), Qt::LeftButton, {}, posLeft);
    QTest::mouseMove(graph.View().viewport(), posRight);
    QTest::mouseRelease(graph.View().viewport(), Qt::LeftButton, {}, posRight);
    EXPECT_NEAR(static_cast<double>(graph.FromUs()) / 1000, dExpectedFrom, 1);
    EXPECT_EQ(clicked.size(), 1);  // a drag is no click

    // Reset Zoom: the whole session; Follow: the newest minute again.
    graph.ResetZoom();
    EXPECT_TRUE(WaitUntil([&] { return !graph.IsCounting() && CountedPackages(graph) == 58; }));
    graph.SetFollowing(true);
    EXPECT_EQ(graph.ToUs() - graph.FromUs(), CGraphDlg::kFollowSpanUs);

    // The rate of the filter follows the History's filter as it is typed.
    graph.SetSource(CGraphDlg::OfFilter);
    EXPECT_TRUE(WaitUntil([&] { return !graph.IsCounting() && graph.Chart().series().size() == 1; }));
    QTest::keyClicks(&history.FilterEdit(), QStringLiteral("tag=valve"));
    ASSERT_TRUE(WaitUntil([&] { return CountedPackages(graph) == 23; })) << CountedPackages(graph);
    EXPECT_EQ(graph.FilterText(), "tag=valve");

    // With the filter applied in History too, a click lands on the first package it lets
    // through at that moment.
    QTest::keyClick(&history.FilterEdit(), Qt::Key_Return);
    ASSERT_EQ(history.Model().rowCount(), 23);
    graph.ResetZoom();
    ASSERT_TRUE(WaitUntil([&] { return !graph.IsCounting(); }));
    QXYSeries& filtered = *qobject_cast<QXYSeries*>(graph.Chart().series().constFirst());
    const QPointF filteredPeak = FirstPeak(filtered);
    QTest::mouseClick(graph.View().viewport(), Qt::LeftButton, {}, PointInView(graph, &filtered, filteredPeak));
    ASSERT_EQ(clicked.size(), 2);
    const std::int64_t nFilteredUs = clicked.at(1).at(0).toLongLong();
    const int nFilteredRow = history.Table().currentIndex().row();
    ASSERT_GE(nFilteredRow, 0);
    EXPECT_EQ(history.Model().index(nFilteredRow, CHistoryModel::Tag).data().toString(), "valve");
    EXPECT_GE(history.Model().Row(nFilteredRow)->nArrivalUs, nFilteredUs);

    // Closed, it comes back with Ctrl+G from the History window.
    graph.close();
    ASSERT_TRUE(WaitUntil([&] { return m_pDlg->GraphWindow() == nullptr; }));
    ASSERT_TRUE(ShowActive(history));
    QTest::keyClick(&history, Qt::Key_G, Qt::ControlModifier);
    EXPECT_NE(m_pDlg->GraphWindow(), nullptr);
}

// A session of known times: three senders over two minutes, one of them stalling for 20 s.
// The window is the README's picture (docs/graph.png when asked for, else in the build folder).
TEST_F(GraphWindowTest, SavesThePictureAsPngAndSvg)
{
    constexpr std::int64_t kT = 1766300000000000;
    {
        SessionStore store;
        ASSERT_TRUE(store.Start(m_path)) << store.LastError();
        store.LayoutsInEffect(R"({"layouts": [{"when": {}, "fields": [{"name": "level", "at": 3, "as": "u8", "scale": 2}]}]})", 0);
        for (std::uint64_t c = 1; c <= 3; ++c)
            store.Opened(c, PackageSender{0x7F000001 + static_cast<std::uint32_t>(c), 5000}, kT);
        const std::vector<unsigned char> bytes = MakeCountingPackage("pump", 16);
        // Every 10 ms; every 20 ms but for 20 s; every 25 ms, then every 50 ms.
        for (std::int64_t nMs = 0; nMs < 120000; nMs += 5) {
            const bool bSends[] = {nMs % 10 == 0, nMs % 20 == 0 && (nMs < 40000 || nMs >= 60000),
                                   nMs % (nMs < 80000 ? 25 : 50) == 0};
            for (std::uint64_t c = 1; c <= 3; ++c) {
                if (!bSends[c - 1])
                    continue;
                PackageRecord record;
                record.nConnection = c;
                record.nArrivalUs = kT + nMs * 1000 + static_cast<std::int64_t>(c) * 7;
                record.pBytes = bytes.data();
                while (store.QueueHalfFull())
                    QTest::qWait(1);
                store.Package(record);
            }
        }
        ASSERT_TRUE(store.Stop());
    }
    CGraphDlg graph;
    ASSERT_EQ(graph.OpenSession(QString::fromStdString(m_path)), "");
    graph.resize(900, 480);
    graph.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&graph));
    graph.ResetZoom();
    ASSERT_TRUE(WaitUntil([&] { return !graph.IsCounting(); }));
    EXPECT_EQ(graph.FromUs(), kT + 7);
    EXPECT_EQ(graph.Chart().series().size(), 3);
    ASSERT_NE(SeriesNamed(graph, QStringLiteral("127.0.0.2:5000")), nullptr);
    for (QAbstractSeries* pSeries : graph.Chart().series())
        EXPECT_LE(qobject_cast<QXYSeries*>(pSeries)->count(), 3 * CGraphDlg::kMaxBuckets);
    EXPECT_GE(graph.BucketUs(), 1000);
    EXPECT_LE((graph.ToUs() - graph.FromUs()) / graph.BucketUs(), CGraphDlg::kMaxBuckets);
    EXPECT_EQ(CGraphDlg::ProposedPictureName(QDateTime(QDate(2026, 12, 21), QTime(17, 4, 5))),
              "tolvane-graph-20261221-170405.png");

    const QString strShot = qEnvironmentVariableIsSet("TOLVANE_SCREENSHOT_GRAPH")
                                ? qEnvironmentVariable("TOLVANE_SCREENSHOT_GRAPH")
                                : QCoreApplication::applicationDirPath() + QStringLiteral("/graph.png");
    EXPECT_TRUE(graph.grab().save(strShot));

    const QString strPng = m_dir.filePath(QStringLiteral("graph.png"));
    ASSERT_EQ(graph.SavePicture(strPng), "");
    const QImage image(strPng);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), graph.View().size() * graph.View().devicePixelRatio());
    const QRgb background = image.pixel(2, 2);
    int nOther = 0;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2)
            nOther += image.pixel(x, y) != background ? 1 : 0;
    }
    // Axes, labels, legend and three lines: more than a frame, far less than all.
    const int nSampled = (image.width() / 2) * (image.height() / 2);
    EXPECT_GT(nOther, nSampled / 50);
    EXPECT_LT(nOther, nSampled / 2);

    const QString strSvg = m_dir.filePath(QStringLiteral("graph.svg"));
    ASSERT_EQ(graph.SavePicture(strSvg), "");
    QFile svg(strSvg);
    ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
    const QByteArray text = svg.readAll();
    EXPECT_TRUE(text.contains("<svg")) << text.left(200).toStdString();
    EXPECT_TRUE(text.contains("127.0.0.2:5000"));
    EXPECT_NE(graph.SavePicture(QStringLiteral("/no/such/dir/g.png")), "");

    // A field's values, one line per connection: the data byte at 3 is 3 in every package.
    graph.SetSource(CGraphDlg::ValuesOfField);
    EXPECT_TRUE(graph.FieldBox().isVisibleTo(&graph));
    EXPECT_EQ(graph.FieldBox().currentText(), "level");
    ASSERT_TRUE(WaitUntil([&] { return !graph.IsCounting(); }));
    ASSERT_EQ(graph.Chart().series().size(), 3);
    for (QAbstractSeries* pSeries : graph.Chart().series()) {
        const QList<QPointF> points = qobject_cast<QXYSeries*>(pSeries)->points();
        ASSERT_FALSE(points.isEmpty());
        EXPECT_TRUE(std::all_of(points.begin(), points.end(), [](const QPointF& p) { return p.y() == 6; }))
            << pSeries->name().toStdString();
    }
    graph.SetSource(CGraphDlg::PerConnection);

    // A dark palette gives the chart a dark background.
    QPalette dark = graph.palette();
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::Base, QColor(20, 20, 20));
    dark.setColor(QPalette::Text, Qt::white);
    graph.setPalette(dark);
    EXPECT_EQ(graph.Chart().theme(), QChart::ChartThemeDark);
    EXPECT_LT(graph.View().grab().toImage().pixelColor(2, 2).lightness(), 60);
}
