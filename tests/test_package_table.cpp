// SPDX-License-Identifier: GPL-3.0-or-later
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "protocol/RowExport.h"
#include "tests/TableTestRows.h"
#include "ui/PackageDetailsDlg.h"
#include "ui/PackageTable.h"
#include "ui/PackageTableBatch.h"

// Readable QString values in failure messages.
void PrintTo(const QString& str, std::ostream* pStream)
{
    *pStream << '"' << str.toStdString() << '"';
}

namespace {

// In column order, so the position is the column number used throughout: 3 is the tag, 7 the data
// in hex.
const char* const kHeadings[8] = {"Index",         "Type",           "Total length of package",
                                  "Tag name",      "Total package",  "Current package",
                                  "Length of data", "Data in hex"};

// The dialog's font differs from the table's own, so a width taken in the wrong font shows.
QFont DialogFont()
{
    // A size in pixels keeps the measured widths independent of the screen's resolution.
    QFont font("DejaVu Sans");
    font.setPixelSize(19);
    return font;
}

// The width a column should get for a text: its advance in the dialog's font plus 15 pixels. An
// empty text therefore gives 15, which the column test also expects of GetTextWidth.
int Measured(const QString& text)
{
    return QFontMetrics(DialogFont()).horizontalAdvance(text) + 15;
}

// Holds one table with a model tester attached before SetUp, so a model signal that breaks Qt's
// rules aborts the run at once. m_table is declared first because the tester and the feed are
// built on it, and members are constructed in order of declaration.
class PackageTableTest : public ::testing::Test {
protected:
    PackageTableTest()
        : m_tester(&m_table.Model(), QAbstractItemModelTester::FailureReportingMode::Fatal),
          m_feed(m_table)
    {
        m_table.SetUp(DialogFont());
    }

    void AppendRows(int nFirstIndex, int nCount)
    {
        // Each package is a temporary that may be gone after its statement, so the table has to
        // keep its own copy of what its cells show.
        for (int i = 0; i < nCount; ++i)
            m_feed.AppendCommitted(MakeTestPackage(nFirstIndex + i)->record);
    }
    std::vector<int> Widths() const
    {
        std::vector<int> widths;
        for (int nColumn = 0; nColumn < 8; ++nColumn)
            widths.push_back(m_table.GetColumnWidth(nColumn));
        return widths;
    }
    QString Cell(int nRow, int nColumn) const { return m_table.Model().Cell(nRow, nColumn); }

    CPackageTable m_table;
    QAbstractItemModelTester m_tester;
    TestRowFeed m_feed;
};

TEST_F(PackageTableTest, SetUpGivesReportStyleHeadingsAndWidths)
{
    const QAbstractItemModel& model = m_table.Model();
    ASSERT_EQ(model.columnCount(), 8);
    for (int nColumn = 0; nColumn < 8; ++nColumn) {
        SCOPED_TRACE(kHeadings[nColumn]);
        EXPECT_EQ(model.headerData(nColumn, Qt::Horizontal).toString(), kHeadings[nColumn]);
        EXPECT_EQ(m_table.GetColumnWidth(nColumn), Measured(kHeadings[nColumn]));
    }
    // Guards the width checks above: if both fonts gave the same width, measuring in the wrong one
    // would go unnoticed.
    EXPECT_NE(Measured("Total length of package"),
              QFontMetrics(m_table.font()).horizontalAdvance("Total length of package") + 15);
    // Headings drawn in a theme's own font would not fit the widths measured here.
    EXPECT_EQ(m_table.horizontalHeader()->font(), DialogFont());
    EXPECT_TRUE(m_table.showGrid());
    // The table has not been shown, so isVisible() would be false for any header; isVisibleTo asks
    // whether it would show along with the table.
    EXPECT_FALSE(m_table.verticalHeader()->isVisibleTo(&m_table));
    EXPECT_FALSE(m_table.horizontalHeader()->sectionsClickable());
    EXPECT_FALSE(m_table.isSortingEnabled());
    EXPECT_EQ(m_table.selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(m_table.selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_FALSE(m_table.wordWrap());
    // With equal colours a selected row looks the same when the window loses the focus.
    const QPalette pal = m_table.palette();
    EXPECT_EQ(pal.color(QPalette::Inactive, QPalette::Highlight),
              pal.color(QPalette::Active, QPalette::Highlight));
}

TEST_F(PackageTableTest, ColumnsGrowToExactlyTheWidestTextAndNeverShrink)
{
    // 15 characters, which fit the 16 bytes of the tag field.
    const QString strLong = "a wide tag name";  // about as long as a tag can be
    const int nInitial = Measured("Tag name");
    struct Case {
        const char* name;
        int nUserWidth;  // 0: as set up
        QString text;    // the row's tag
        int nExpected;
    } cases[] = {
        {"wider text widens to its width", 0, strLong, Measured(strLong)},
        {"narrower text leaves the column", 0, "t", nInitial},
        {"empty text leaves the column", 0, "", nInitial},
        {"column narrowed by the user widens again", 20, "Tag name", nInitial},
        {"column widened by the user keeps its width", 900, strLong, 900},
    };
    EXPECT_EQ(m_table.GetTextWidth(u""), 15);
    int nRow = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a width of its own, so a column widened by one case does not
        // carry over to the next.
        m_table.SetColumnWidth(3, c.nUserWidth > 0 ? c.nUserWidth : nInitial);
        auto pPackage = MakeTestPackage(nRow);
        const QByteArray tag = c.text.toLatin1();
        // The tag field is bytes 2 to 17 of a package. It is zeroed first, so a shorter tag such
        // as "t" leaves nothing of the old one behind it.
        std::fill(pPackage->bytes.begin() + 2, pPackage->bytes.begin() + 18, 0);
        std::copy(tag.begin(), tag.end(), pPackage->bytes.begin() + 2);
        m_feed.AppendCommitted(pPackage->record);
        EXPECT_EQ(m_table.GetColumnWidth(3), c.nExpected);
        EXPECT_EQ(Cell(nRow++, 3), c.text);
    }
}

TEST_F(PackageTableTest, RowCapKeepsTheNewest251AndClearingKeepsWidths)
{
    // 251 rows fit without a drop. Package 252 then pushes out package 1, so row 0 shows "2" and
    // row 250 shows "252".
    AppendRows(1, 251);
    EXPECT_EQ(m_table.Model().rowCount(), 251);
    EXPECT_EQ(Cell(0, 0), "1");

    AppendRows(252, 1);
    EXPECT_EQ(m_table.Model().rowCount(), 251);
    EXPECT_EQ(Cell(0, 0), "2");
    EXPECT_EQ(Cell(250, 0), "252");

    // A row wide enough to widen the data column.
    m_feed.AppendCommitted(MakeTestPackage(253, std::vector<unsigned char>(300, 0xDB))->record);
    const std::vector<int> widths = Widths();
    EXPECT_GT(widths[7], Measured("Data in hex"));
    // Emptying the table and restarting the feed go together: a feed used again after
    // DeleteAllItems is restarted before its next append.
    m_table.DeleteAllItems();
    m_feed.Restart();
    EXPECT_EQ(m_table.Model().rowCount(), 0);
    EXPECT_EQ(Widths(), widths);

    AppendRows(1, 1);
    EXPECT_EQ(m_table.Model().rowCount(), 1);
    EXPECT_EQ(Cell(0, 0), "1");
}

TEST_F(PackageTableTest, ViewScrollsOnlyOnceRowsOverflowAndThenFollowsTheNewest)
{
    // Low enough that two rows fit and 62 do not, which the two halves of the test rely on.
    m_table.resize(600, 220);
    m_table.show();
    QScrollBar* pBar = m_table.verticalScrollBar();

    AppendRows(1, 2);
    EXPECT_EQ(pBar->value(), 0);

    AppendRows(3, 60);
    EXPECT_GT(pBar->value(), 0);
    EXPECT_EQ(pBar->value(), pBar->maximum());
    // Row 61 is the last of the 62. Its rectangle is checked as well as the scroll bar, because a
    // bar at its maximum does not by itself prove that the row is wholly visible.
    const QRect rectLast = m_table.visualRect(m_table.Model().index(61, 0));
    EXPECT_TRUE(m_table.viewport()->rect().contains(rectLast)) << rectLast.y();
}

TEST_F(PackageTableTest, EditedFirstCellKeepsItsText)
{
    AppendRows(7, 1);
    const QModelIndex first = m_table.Model().index(0, 0);
    // Column 0 alone opens an editor; the flags of its neighbour show that the others are not
    // meant to.
    EXPECT_TRUE(m_table.Model().flags(first) & Qt::ItemIsEditable);
    EXPECT_FALSE(m_table.Model().flags(m_table.Model().index(0, 1)) & Qt::ItemIsEditable);
    EXPECT_TRUE(m_table.editTriggers() & QAbstractItemView::DoubleClicked);
    EXPECT_TRUE(m_table.editTriggers() & QAbstractItemView::EditKeyPressed);

    m_table.show();
    m_table.setCurrentIndex(first);
    // F2 is the edit key and acts on the current cell, so the cell is made current first.
    QTest::keyClick(&m_table, Qt::Key_F2);
    auto* pEditor = m_table.findChild<QLineEdit*>();
    ASSERT_NE(pEditor, nullptr);
    EXPECT_EQ(pEditor->text(), "7");
    pEditor->setText("edited");
    QTest::keyClick(pEditor, Qt::Key_Return);
    // The editor opens and takes text, but the model discards it: the cell still shows the
    // package's index.
    EXPECT_EQ(Cell(0, 0), "7");
}

// Compares the table's own drawing, pixel by pixel, with that of Qt's stock delegate, which is
// given the whole text. Any shortcut for long texts must leave the picture unchanged, at every
// scroll position and column width tried here.
TEST(PackageTablePaintTest, LongTextsLookAsIfDrawnWhole)
{
    std::vector<unsigned char> wide(1000);
    for (std::size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<unsigned char>(i % 256);
    CPackageTable tables[2];
    // The delegate is parented to its table because setItemDelegate does not take ownership.
    tables[1].setItemDelegate(new QStyledItemDelegate(&tables[1]));
    for (CPackageTable& table : tables) {
        table.SetUp(DialogFont());
        table.resize(700, 200);
        table.show();
        TestRowFeed feed(table);
        // Odd rows carry 1000 data bytes and even rows one, so long and short texts are drawn next
        // to each other.
        for (int nIndex = 1; nIndex <= 8; ++nIndex)
            feed.AppendCommitted(
                MakeTestPackage(nIndex, nIndex % 2 ? wide : std::vector<unsigned char>{1})->record);
    }
    const struct {
        const char* name;
        int nScroll;
        // A width of 0 leaves the column alone, so the cases with 900 have to come last: one
        // placed after them would find the column already narrowed.
        int nDataWidth;  // 0: as widened
    } cases[] = {{"at the start", 0, 0}, {"scrolled into the data", 3000, 0},
                 {"data column narrowed", 0, 900}, {"narrowed and scrolled", 400, 900}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QImage images[2];
        for (int i = 0; i < 2; ++i) {
            if (c.nDataWidth > 0)
                tables[i].SetColumnWidth(7, c.nDataWidth);
            // The scroll range follows the column widths only once pending events are handled.
            // Without this, setValue could be clamped to an outdated maximum.
            QApplication::processEvents();
            tables[i].horizontalScrollBar()->setValue(c.nScroll);
            images[i] = tables[i].grab().toImage();
        }
        // Makes sure the position was really reached; otherwise both tables could stop at the same
        // clamped place and still look alike.
        EXPECT_EQ(tables[0].horizontalScrollBar()->value(), c.nScroll);
        EXPECT_TRUE(images[0] == images[1]);
    }
}

// A script of appends and drops, applied once row by row, each operation committed at
// once, and once through a batch that commits every few operations: both tables must end
// alike.
struct ScriptOp {
    enum Kind { Drop, Append, Scroll } kind;
    bool bMeasureStep = false;                        // Scroll
    // Shared, so the bytes live as long as any copy of the script, which is replayed on several
    // tables.
    std::shared_ptr<TestPackage> pPackage = nullptr;  // Append
};

std::vector<ScriptOp> FloodScript(int nPackages)
{
    std::vector<ScriptOp> script;
    // Counts the rows the table will hold, as the feeder of a real table must. The first 251
    // packages come without a drop, and each later one is preceded by exactly one: 300 packages
    // give 49 drops.
    int nRows = 0;
    for (int nIndex = 1; nIndex <= nPackages; ++nIndex) {
        if (nRows == 251)
            script.push_back({ScriptOp::Drop});
        else
            ++nRows;
        // Wide data early on: its row is dropped by the cap, its width must stay.
        script.push_back({ScriptOp::Append, false,
                          MakeTestPackage(nIndex, std::vector<unsigned char>(nIndex == 7 ? 300 : 0, 0xDB))});
        // The step is measured once, with the first row; later scrolls go without measuring.
        script.push_back({ScriptOp::Scroll, nIndex == 1});
    }
    return script;
}

// Drops of rows still in the batch and of more rows than there are, appends after them, and
// a scroll step measured again.
std::vector<ScriptOp> MixedScript()
{
    // Traced by package: 1 to 5 go in, 1 and 2 are dropped, 6 and 7 join, 3 to 6 are dropped, 8
    // joins. The next three drops find just 7 and 8, and the one after the scroll finds an empty
    // table. Rows 9 and 10 are what remains.
    std::vector<ScriptOp> script = FloodScript(5);
    auto drop = [&script](int nCount) { script.insert(script.end(), static_cast<std::size_t>(nCount), {ScriptOp::Drop}); };
    auto append = [&script](int nIndex, std::size_t nData) {
        script.push_back({ScriptOp::Append, false,
                          MakeTestPackage(nIndex, std::vector<unsigned char>(nData, 0x5A))});
    };
    drop(2);
    append(6, 40);
    append(7, 0);
    drop(4);
    append(8, 500);
    drop(3);
    script.push_back({ScriptOp::Scroll, false});
    drop(1);
    append(9, 0);
    script.push_back({ScriptOp::Scroll, true});
    append(10, 2);
    return script;
}

// Applies one step to the batch without committing it; when to commit is the caller's choice. With
// bPass an append hands over its widths but no record.
void ApplyScriptOp(CPackageTable& table, CPackageTableBatch& batch, const ScriptOp& op,
                   const PackageRecord& record, bool bPass = false)
{
    switch (op.kind) {
    case ScriptOp::Drop: batch.DropOldest(); break;
    case ScriptOp::Append:
        // A passed row never shows, yet its widths still count: applied one by one it would have
        // widened the columns, and they do not shrink when it is dropped.
        if (bPass)
            batch.PassRow(MeasuredWidths(table, record).data());
        else
            batch.AppendRow(record, MeasuredWidths(table, record).data());
        break;
    case ScriptOp::Scroll: batch.ScrollOneRow(op.bMeasureStep); break;
    }
}

// Gives the reference result: with a commit after every step, nothing is ever combined or passed.
void ApplyOneByOne(CPackageTable& table, const std::vector<ScriptOp>& script)
{
    CPackageTableBatch batch(table);
    for (const ScriptOp& op : script) {
        ApplyScriptOp(table, batch, op, op.pPackage ? op.pPackage->record : PackageRecord{});
        batch.Commit();
    }
}

// The appends followed by 251 more before the next commit (every `nEvery` steps, and a
// scroll step measured), which the cap drops before anything of them shows.
std::vector<bool> PassedAppends(const std::vector<ScriptOp>& script, int nEvery)
{
    // Walks backwards with nLater as the number of appends between the current step and the next
    // commit. In the flood of 700 committed only at the end, packages 450 to 700 have at most 250
    // after them and are kept, while 2 to 449 are passed. Package 1 is not, because the measured
    // scroll right after it sets the count back to 0.
    std::vector<bool> passed(script.size());
    int nLater = 0;
    for (std::size_t i = script.size(); i-- > 0;) {
        // Step i is followed by a commit when i + 1 is a multiple of nEvery, the same test as in
        // ApplyScriptBatched. The two must stay in step, or rows due to show at a commit would be
        // passed.
        if ((i + 1) % static_cast<std::size_t>(nEvery) == 0)
            nLater = 0;
        // The count is compared before it grows, so an append is passed once 251 others follow it,
        // which is enough to fill the table without it.
        if (script[i].kind == ScriptOp::Append)
            passed[i] = nLater++ >= 251;
        else if (script[i].kind == ScriptOp::Scroll && script[i].bMeasureStep)
            nLater = 0;
    }
    return passed;
}

// Feeds `script` to `batch`, committing every `nEvery` steps; appends that the cap drops
// before a commit are passed. A row's bytes come from a store that is scribbled over and
// dropped every few steps, as the queue's store is reused at every take: the batch must
// have copied them.
void ApplyScriptBatched(CPackageTable& table, CPackageTableBatch& batch,
                        const std::vector<ScriptOp>& script, int nEvery)
{
    const std::vector<bool> passed = PassedAppends(script, nEvery);
    // A deque leaves its elements in place as others are added, so each pBytes stays valid until
    // releaseStore.
    std::deque<std::vector<unsigned char>> store;
    auto releaseStore = [&] {
        // Overwritten before being freed, so a row that still pointed here would show EE bytes and
        // differ from the reference table.
        for (std::vector<unsigned char>& bytes : store)
            std::fill(bytes.begin(), bytes.end(), 0xEE);
        store.clear();
    };
    int nSteps = 0;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const ScriptOp& op = script[i];
        PackageRecord record;
        if (op.pPackage != nullptr) {
            // The record is a copy whose bytes are redirected to the store; the package in the
            // script keeps its own bytes intact for the next replay.
            record = op.pPackage->record;
            record.pBytes = store.emplace_back(op.pPackage->bytes).data();
        }
        ApplyScriptOp(table, batch, op, record, passed[i]);
        if (++nSteps % nEvery == 0) {
            // A passed row is in no table, so the drop meant for it has to reach the batch before
            // the commit. PassedAppends picks the rows so that this holds at each commit in the
            // loop.
            EXPECT_FALSE(batch.OwesDrops()) << "a commit at step " << nSteps;
            batch.Commit();
        }
        // Seven does not divide any of the commit intervals used, so bytes also vanish while their
        // rows wait uncommitted: with a commit every 2 steps, step 7 is overwritten before the
        // commit at step 8.
        if (nSteps % 7 == 0)
            releaseStore();
    }
    // Commits what is left after the last full interval. For an interval longer than the script
    // this is the only commit.
    batch.Commit();
    releaseStore();
}

// The vector owns the table; the returned pointer stays valid as the vector grows, since just the
// unique_ptr moves. All tables get one font and size, so their widths and scroll positions can be
// compared directly.
CPackageTable* NewShownTable(std::vector<std::unique_ptr<CPackageTable>>& tables)
{
    tables.push_back(std::make_unique<CPackageTable>());
    CPackageTable* pTable = tables.back().get();
    pTable->SetUp(DialogFont());
    pTable->resize(600, 300);
    pTable->show();
    return pTable;
}

void ExpectAlike(const CPackageTable& direct, const CPackageTable& batched)
{
    // Has to hold before the cells are compared, because the loops below use the row numbers of
    // one table on the other.
    ASSERT_EQ(batched.Model().rowCount(), direct.Model().rowCount());
    // A row that came as a record keeps the record its cells show.
    for (int nRow = 0; nRow < batched.Model().rowCount(); ++nRow) {
        const RowRecord& record = batched.Model().Record(nRow);
        // Rows without a valid record are skipped; for the others the first cell is enough to tell
        // whether record and row have drifted apart.
        if (record.bValid) {
            ASSERT_EQ(RecordTexts(record.View())[0], batched.Model().Cell(nRow, 0)) << nRow;
        }
    }
    for (int nRow = 0; nRow < direct.Model().rowCount(); ++nRow)
        for (int nColumn = 0; nColumn < 8; ++nColumn)
            ASSERT_EQ(batched.Model().Cell(nRow, nColumn), direct.Model().Cell(nRow, nColumn))
                << "row " << nRow << " column " << nColumn;
    for (int nColumn = 0; nColumn < 8; ++nColumn)
        EXPECT_EQ(batched.GetColumnWidth(nColumn), direct.GetColumnWidth(nColumn)) << nColumn;
    EXPECT_EQ(batched.verticalScrollBar()->value(), direct.verticalScrollBar()->value());
}

TEST(PackageTableBatchTest, EndsLikeTheSameOperationsOneByOne)
{
    // The first flood drops 49 rows. The second passes twice the cap of 251, so between far-apart
    // commits whole tablefuls come and go unseen. The third covers drops that find nothing.
    const struct {
        const char* name;
        std::vector<ScriptOp> script;
    } scripts[] = {{"flood past the cap", FloodScript(300)},
                   {"flood past two tables", FloodScript(700)},
                   {"drops and appends", MixedScript()}};
    std::vector<std::unique_ptr<CPackageTable>> tables;
    for (const auto& s : scripts) {
        CPackageTable* pDirect = NewShownTable(tables);
        ApplyOneByOne(*pDirect, s.script);
        // Counts passed appends too, since the model is expected to report every package it took
        // in, not just those that ended up as rows.
        const int nAppends = static_cast<int>(std::count_if(
            s.script.begin(), s.script.end(),
            [](const ScriptOp& op) { return op.kind == ScriptOp::Append; }));
        // Intervals of 2 and 11 split the groups of drop, append and scroll at changing places.
        // 1000 falls once inside the longest script, which has 1849 steps, and 100000 leaves only
        // the commit at the end.
        for (int nEvery : {2, 11, 1000, 100000}) {
            SCOPED_TRACE(std::string(s.name) + ", commit every " + std::to_string(nEvery));
            CPackageTable* pBatched = NewShownTable(tables);
            QAbstractItemModelTester tester(&pBatched->Model(),
                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
            CPackageTableBatch batch(*pBatched);
            int nTakenIn = 0;
            QObject::connect(&pBatched->Model(), &CPackageTableModel::RowsTakenIn,
                             [&nTakenIn](int n) { nTakenIn += n; });
            ApplyScriptBatched(*pBatched, batch, s.script, nEvery);
            ExpectAlike(*pDirect, *pBatched);
            EXPECT_EQ(nTakenIn, nAppends);
        }
    }
}

// Package rows through the batch, as the GUI side applies the worker's records: the cap, one
// commit every `nCommitEvery` rows.
class RecordRowsTest : public ::testing::Test {
protected:
    RecordRowsTest() : m_feed(m_table)
    {
        m_table.SetUp(DialogFont());
        m_table.resize(600, 300);
        m_table.show();
        // The tests ask for cell rectangles and send mouse events, which need a window that is
        // really laid out.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&m_table));
    }
    // Does not commit, so a test that calls it directly follows with m_feed.Commit(). The package
    // is kept in m_packages, where tests read its arrival time back.
    void Append(const std::shared_ptr<TestPackage>& pPackage)
    {
        m_feed.Append(pPackage->record);
        m_packages.push_back(pPackage);
    }
    void AppendMany(int nFirstIndex, int nCount, int nCommitEvery = 16)
    {
        for (int i = 0; i < nCount; ++i) {
            // The one data byte is the position in this call, not the index: in AppendMany(1,
            // 251), package 250 carries 249.
            Append(MakeTestPackage(nFirstIndex + i, {static_cast<unsigned char>(i)}));
            if ((i + 1) % nCommitEvery == 0) {
                m_feed.Commit();
                QApplication::processEvents();
            }
        }
        // Brings in the rows after the last full group; with fewer than nCommitEvery rows this is
        // the only commit. The events are then handled so that the view has scrolled before a test
        // looks at it.
        m_feed.Commit();
        QApplication::processEvents();
    }
    bool RowInView(int nRow)
    {
        const QRect rect = m_table.visualRect(m_table.Model().index(nRow, 0));
        // The whole first cell has to be inside the viewport; a row cut off at the edge counts as
        // not in view.
        return m_table.viewport()->rect().contains(rect);
    }
    // Waits for the context menu that the table pops up, and finds an item by its text.
    QAction* MenuItem(const QString& strText)
    {
        // Compares the full text including the "&" of the mnemonic. Without a match the result is
        // null, which callers here do not check, so a renamed item has to be renamed in the tests
        // too.
        for (QAction* pAction : m_table.ContextMenu().actions())
            if (pAction->text() == strText)
                return pAction;
        return nullptr;
    }

    CPackageTable m_table;
    TestRowFeed m_feed;
    std::vector<std::shared_ptr<TestPackage>> m_packages;
};

TEST_F(RecordRowsTest, NewRowsScrollIntoViewWhileARowIsSelected)
{
    AppendMany(1, 6);
    m_table.selectRow(5);
    ASSERT_EQ(m_table.currentIndex().row(), 5);

    // The selection stays on its package while new rows push it up and out of view.
    AppendMany(7, 200);
    // 206 rows are below the cap, so nothing has been dropped and package 6 is still in row 5.
    EXPECT_EQ(m_table.Model().Cell(m_table.currentIndex().row(), 0), "6");
    EXPECT_TRUE(m_table.selectionModel()->isRowSelected(5));
    EXPECT_TRUE(RowInView(205));

    // The cap drops it: the selection goes, and the view still follows the newest row.
    AppendMany(207, 100);
    // 306 packages leave 56 to 306 in the table, so the selected package 6 is gone and must not
    // pass its selection on to the row that takes its place.
    EXPECT_FALSE(m_table.currentIndex().isValid());
    EXPECT_FALSE(m_table.selectionModel()->hasSelection());
    EXPECT_EQ(m_table.Model().Cell(250, 0), "306");
    EXPECT_TRUE(RowInView(250));
}

TEST_F(RecordRowsTest, EveryCellsToolTipNamesSenderTimeAndData)
{
    // Mixes printable characters with 0x00, 0x7F and 0xE9. In the data all three become dots,
    // while in a tag 0xE9 shows as é.
    std::vector<unsigned char> shortData = {'H', 'i', 0x00, '~', 0x7F, ' ', 0xE9};
    std::vector<unsigned char> longData(1200);
    for (std::size_t i = 0; i < longData.size(); ++i)
        longData[i] = static_cast<unsigned char>('A' + i % 26);
    Append(MakeTestPackage(1, shortData, 45174));
    // All 16 tag bytes in use, with a tab, é and a control byte among them.
    auto pLong = MakeTestPackage(2, longData, 45175);
    const char szTag[] = "ABCDEFG\tIJ\xE9LMN\x01P";
    // Copies exactly 16 bytes, without the literal's closing zero, so the tag has no terminator
    // and must be read by its fixed length.
    std::copy(szTag, szTag + 16, pLong->bytes.begin() + 2);
    Append(pLong);
    m_feed.Commit();
    const QString strTime1 = QString::fromStdString(ArrivalTimeText(m_packages[0]->record.nArrivalMs));
    const QString strTime2 = QString::fromStdString(ArrivalTimeText(m_packages[1]->record.nArrivalMs));
    // Bytes that cannot be shown are dots in the middle of the line; "…" only marks the cut.
    const struct {
        int nRow;
        QString strTip;
        QString strTag;
    } cases[] = {
        {0, "127.0.0.1:45174 \u00B7 " + strTime1 + "\nHi\u00B7~\u00B7 \u00B7", "tag"},
        {1,
         "127.0.0.1:45175 \u00B7 " + strTime2 + "\n" +
             QString("ABCDEFGHIJKLMNOPQRSTUVWXYZ").repeated(3).left(64) + QChar(0x2026),
         "ABCDEFG\\tIJ\u00E9LMN\\x01P"},
    };
    for (const auto& c : cases) {
        for (int nColumn = 0; nColumn < 8; ++nColumn) {
            SCOPED_TRACE(testing::Message() << "row " << c.nRow << " column " << nColumn);
            QString strTip = c.strTip;
            // The tag column alone gets an extra line, put between the sender line and the data.
            // Control bytes are written there as escapes, so a tab cannot break up the tip.
            if (nColumn == 3)
                strTip.insert(strTip.indexOf(u'\n') + 1, "Tag: " + c.strTag + "\n");
            EXPECT_EQ(m_table.Model().index(c.nRow, nColumn).data(Qt::ToolTipRole).toString(),
                      strTip);
        }
    }
}

TEST_F(RecordRowsTest, ContextMenuCopiesTheRowUnderThePointerOrTheCurrentOne)
{
    std::vector<unsigned char> data = {0x00, 0x0A, 0xFF, 'o', 'k'};
    auto pOdd = MakeTestPackage(1, data);
    // A tag holding é (0xE9) and a tab.
    const char szTag[] = "caf\xE9\tbar";
    // Clears the tag the package was made with before the new one goes in.
    std::fill(pOdd->bytes.begin() + 2, pOdd->bytes.begin() + 18, 0);
    std::copy(szTag, szTag + std::strlen(szTag), pOdd->bytes.begin() + 2);
    Append(MakeTestPackage(0));
    Append(pOdd);
    m_feed.Commit();
    QClipboard& clipboard = *QGuiApplication::clipboard();

    const QPoint posRow1 = m_table.visualRect(m_table.Model().index(1, 3)).center();
    // The position is in the viewport's coordinates and lies in row 1, while the current row is
    // left alone, so the menu has to go by the pointer.
    QContextMenuEvent mouse(QContextMenuEvent::Mouse, posRow1, m_table.viewport()->mapToGlobal(posRow1));
    QApplication::sendEvent(m_table.viewport(), &mouse);
    // The menu is up at once; on a platform without a window manager it may not stay up.
    ASSERT_TRUE(m_table.ContextMenu().isVisible());
    QStringList items;
    for (QAction* pAction : m_table.ContextMenu().actions())
        items << (pAction->isSeparator() ? "-" : pAction->text());
    EXPECT_EQ(items, QStringList({"&Copy Row", "Copy Data as &Hex", "Copy Data as &Text", "&Details...",
                                  "-", "Save Rows &As..."}));
    EXPECT_EQ(MenuItem("&Copy Row")->shortcut(), QKeySequence(QKeySequence::Copy));
    EXPECT_TRUE(MenuItem("&Copy Row")->isShortcutVisibleInContextMenu());
    // Hiding the menu does not end its hold on the row: the items triggered below still act on the
    // package it was opened on.
    m_table.ContextMenu().hide();

    const struct {
        const char* pszItem;
        QString strClipboard;
    } cases[] = {
        {"&Copy Row", "1\t1\t29\tcaf\u00E9 bar\t3\t2\t5\t<00><0A><FF><6F><6B>"},
        {"Copy Data as &Hex", "00 0A FF 6F 6B"},
        {"Copy Data as &Text", "\u00B7\u00B7\u00B7ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszItem);
        // Emptied each time, so text left by the previous item cannot pass for this one's.
        clipboard.clear();
        MenuItem(c.pszItem)->trigger();
        EXPECT_EQ(clipboard.text(), c.strClipboard);
    }

    // Ctrl+C and the keyboard's menu take the current row.
    m_table.setFocus();
    m_table.setCurrentIndex(m_table.Model().index(0, 2));
    QTest::keyClick(&m_table, Qt::Key_C, Qt::ControlModifier);
    // Package 0 has no data, so the line ends in a tab followed by an empty field and the total
    // length is the bare 24.
    EXPECT_EQ(clipboard.text(), "0\t1\t24\ttag\t3\t1\t0\t");
    QTest::keyClick(&m_table, Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_TRUE(m_table.ContextMenu().isVisible());
    m_table.ContextMenu().hide();
    MenuItem("Copy Data as &Hex")->trigger();
    // The clipboard held a whole row before this, so the empty text shows that the item did run
    // and copied the package's empty data.
    EXPECT_EQ(clipboard.text(), "");
}

TEST_F(RecordRowsTest, ItemsThatNeedARowAreOffWhereThereIsNone)
{
    // Collects the items that can be used and closes the menu again, ready for the next opening.
    auto enabled = [this] {
        QStringList texts;
        for (QAction* pAction : m_table.ContextMenu().actions())
            if (!pAction->isSeparator() && pAction->isEnabled())
                texts << pAction->text();
        m_table.ContextMenu().hide();
        return texts;
    };
    // Row -1 means no row. With an empty table even saving is off; once there are rows, saving is
    // the one item that needs none under the pointer.
    m_table.ShowContextMenu(QPoint(0, 0), -1);
    EXPECT_EQ(enabled(), QStringList());
    AppendMany(1, 3);
    m_table.ShowContextMenu(QPoint(0, 0), -1);
    EXPECT_EQ(enabled(), QStringList({"Save Rows &As..."}));
    m_table.ShowContextMenu(QPoint(0, 0), 2);
    EXPECT_EQ(enabled(), QStringList({"&Copy Row", "Copy Data as &Hex", "Copy Data as &Text",
                                      "&Details...", "Save Rows &As..."}));
    // Below the last row, from the mouse: no row.
    const QPoint posBelow(5, m_table.viewport()->height() - 2);
    QContextMenuEvent mouse(QContextMenuEvent::Mouse, posBelow, m_table.viewport()->mapToGlobal(posBelow));
    QApplication::sendEvent(m_table.viewport(), &mouse);
    EXPECT_EQ(enabled(), QStringList({"Save Rows &As..."}));
}

TEST_F(RecordRowsTest, DetailsKeepTheirOwnCopyAfterTheRowHasGone)
{
    // 100 bytes more than the 1000 the details show, so both the cut and the true length can be
    // checked.
    std::vector<unsigned char> data(1100);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i);
    Append(MakeTestPackage(9, data, 45174));
    m_feed.Commit();
    // A double click on the first cell starts its in-place edit, and nothing else.
    const QPoint posIndex = m_table.visualRect(m_table.Model().index(0, 0)).center();
    QTest::mouseClick(m_table.viewport(), Qt::LeftButton, {}, posIndex);
    QTest::mouseDClick(m_table.viewport(), Qt::LeftButton, {}, posIndex);
    QApplication::processEvents();
    EXPECT_NE(m_table.findChild<QLineEdit*>(), nullptr);
    EXPECT_EQ(m_table.window()->findChild<CPackageDetailsDlg*>(), nullptr);
    // Closes the editor, so the next double click starts from a plain table.
    QTest::keyClick(m_table.findChild<QLineEdit*>(), Qt::Key_Escape);
    // On any other cell it opens the details.
    const QPoint posData = m_table.visualRect(m_table.Model().index(0, 1)).center();
    QTest::mouseClick(m_table.viewport(), Qt::LeftButton, {}, posData);
    QTest::mouseDClick(m_table.viewport(), Qt::LeftButton, {}, posData);
    CPackageDetailsDlg* pDetails = nullptr;
    // The dialog may open after the click has been handled, so the search is repeated for up to 2
    // seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (pDetails = m_table.window()->findChild<CPackageDetailsDlg*>()) != nullptr; }, 2000));
    EXPECT_FALSE(pDetails->isModal());
    // The row and the fixture's own package are both dropped before the text is read, so the
    // dialog can no longer lean on either.
    m_table.DeleteAllItems();
    m_packages.clear();

    const QStringList lines = pDetails->Text().split('\n');
    const QString strTime = QString::fromStdString(ArrivalTimeText(1798000000009));
    // The total 1124 is 24 + 1100. The last line starts at 0x3E0 = 992 and holds the remaining 8
    // of 1000 bytes; the 27 spaces stand for the missing half and keep the text column aligned.
    for (const QString& strLine : {QString("Sender: 127.0.0.1:45174"), "Arrival time: " + strTime,
                                   QString("Index: 9"), QString("Type: 1 (0x0001)"),
                                   QString("Total length of package: 1124 (0x0464)"),
                                   QString("Total package: 3 (0x0003)"),
                                   QString("Current package: 1 (0x0001)"),
                                   QString("Length of data: 1100 (0x044C)"),
                                   QString("Tag name: 74 61 67 00 00 00 00 00 00 00 00 00 00 00 00 00"),
                                   QString("Tag name as text: tag"),
                                   QString("Data: first 1000 of 1100 data bytes"),
                                   "00000000  00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F  |" + QString(16, u'\u00B7') + "|",
                                   QString("00000040  40 41 42 43 44 45 46 47  48 49 4A 4B 4C 4D 4E 4F  |@ABCDEFGHIJKLMNO|"),
                                   "000003E0  E0 E1 E2 E3 E4 E5 E6 E7" + QString(27, ' ') + "|" + QString(8, u'\u00B7') + "|"}) {
        EXPECT_TRUE(lines.contains(strLine)) << strLine.toStdString();
    }
    EXPECT_EQ(lines.back().left(8), "000003E0");
    EXPECT_EQ(pDetails->windowTitle(),
              "Package 9 from 127.0.0.1:45174 \u00B7 " + strTime);
    pDetails->close();
}

// RFC 4180 fields of one CSV file, line by line.
std::vector<QStringList> ReadCsv(const QByteArray& bytes)
{
    // A field is stored at a comma or a CR LF outside quotes, so the text has to end in CR LF for
    // its last field to count.
    std::vector<QStringList> lines(1);
    QString strField;
    bool bQuoted = false;
    const QString text = QString::fromUtf8(bytes);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text[i];
        if (bQuoted) {
            // Inside quotes a doubled quote stands for one, and the second is skipped here; a
            // single one ends the quoted part. Commas and line ends in between are plain text.
            if (ch == u'"' && i + 1 < text.size() && text[i + 1] == u'"')
                strField += text[++i];
            else if (ch == u'"')
                bQuoted = false;
            else
                strField += ch;
        } else if (ch == u'"') {
            bQuoted = true;
        } else if (ch == u',') {
            lines.back() << strField;
            strField.clear();
        } else if (ch == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            lines.back() << strField;
            strField.clear();
            lines.emplace_back();
            ++i;
        } else {
            strField += ch;
        }
    }
    // The closing CR LF opens one more line, which holds no fields and is taken off again.
    if (lines.back().isEmpty())
        lines.pop_back();
    return lines;
}

TEST_F(RecordRowsTest, SavedRowsReadBackAsTheTableShowsThem)
{
    auto pOdd = MakeTestPackage(1, {'"', ',', 0xE9}, 45174);
    const char szTag[] = "a,\"b\"\xE9";
    // Six bytes replace the three letters of "tag", so nothing of the old tag remains and no
    // zeroing is needed.
    std::copy(szTag, szTag + std::strlen(szTag), pOdd->bytes.begin() + 2);
    Append(pOdd);
    AppendMany(2, 260);
    QTemporaryDir dir;
    const QString strPath = dir.filePath("rows.csv");
    ASSERT_EQ(m_table.SaveRows(strPath), "");

    QFile file(strPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::vector<QStringList> lines = ReadCsv(file.readAll());
    // 261 packages were appended and 251 kept, the odd one not among them; the heading makes 252
    // lines.
    ASSERT_EQ(lines.size(), 252u);
    EXPECT_EQ(lines[0], QStringList({"Index", "Type", "Total length of package", "Tag name",
                                     "Total package", "Current package", "Length of data",
                                     "Data in hex", "Sender", "Arrival time", "Connection",
                                     "Check", "Missing"}));
    for (int nRow = 0; nRow < 251; ++nRow) {
        SCOPED_TRACE(nRow);
        const QStringList& fields = lines[static_cast<std::size_t>(nRow) + 1];
        // Fatal, because the fields are read by number below. The first 8 are the table's columns;
        // the rest are in the file alone.
        ASSERT_EQ(fields.size(), 13);
        for (int nColumn = 0; nColumn < 8; ++nColumn)
            EXPECT_EQ(fields[nColumn], m_table.Model().Cell(nRow, nColumn));
        // Sender, time and connection are not in any cell, so they are compared with the record
        // behind the row.
        const PackageRecord record = m_table.Model().Record(nRow).View();
        EXPECT_EQ(fields[8], QString::fromStdString(SenderText(record.sender)));
        EXPECT_EQ(fields[9], QString::fromStdString(ArrivalTimeIso(record.nArrivalMs)));
        EXPECT_EQ(fields[10], QString::number(record.nConnection));
    }
    // The odd package has left the table; saved again as the only row it reads back whole.
    m_table.DeleteAllItems();
    m_feed.Restart();
    Append(pOdd);
    m_feed.Commit();
    // Closed first, so the reopened file is read from the start with its new contents.
    file.close();
    ASSERT_EQ(m_table.SaveRows(strPath), "");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::vector<QStringList> odd = ReadCsv(file.readAll());
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(odd[1][3], QString::fromUtf8("a,\"b\"\u00E9"));
    EXPECT_EQ(odd[1][7], "<22><2C><E9>");
}

TEST_F(RecordRowsTest, AFileThatCannotBeWrittenGivesTheSystemsReason)
{
    AppendMany(1, 2);
    QTemporaryDir dir;
    // The failures come at different moments: the missing folder and the directory already fail to
    // open, while /dev/full opens normally and refuses the data, so errors on writing have to be
    // reported as well.
    const struct {
        const char* name;
        QString strPath;
        int nErrno;
    } cases[] = {{"missing folder", dir.filePath("no/such/rows.csv"), ENOENT},
                 {"a folder", dir.path(), EISDIR},
                 {"full device", "/dev/full", ENOSPC}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString strError = m_table.SaveRows(c.strPath);
        EXPECT_TRUE(strError.endsWith(QString::fromLocal8Bit(std::strerror(c.nErrno))))
            << strError.toStdString();
        EXPECT_TRUE(strError.contains(c.strPath));
    }
    // A failed save must not cost the table any rows.
    EXPECT_EQ(m_table.Model().rowCount(), 2);

    // Through the menu's path: a message box with the reason.
    QString strShown;
    // Queued first because SaveRowsAs blocks in its message box. The wait inside gives the box up
    // to 5 seconds to appear, and the ASSERTs leave just the lambda.
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 5000));
        auto* pBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(pBox, nullptr);
        strShown = pBox->text();
        pBox->accept();
    });
    m_table.SaveRowsAs("/dev/full");
    EXPECT_TRUE(strShown.endsWith(QString::fromLocal8Bit(std::strerror(ENOSPC)))) << strShown.toStdString();
    EXPECT_EQ(m_table.Model().rowCount(), 2);
}

}  // namespace

// The menu acts on the package it was opened on, also once the full table has moved on
// and that package has left it.
TEST_F(RecordRowsTest, TheMenuActsOnThePackageItWasOpenedOn)
{
    QClipboard& clipboard = *QGuiApplication::clipboard();
    AppendMany(1, 251);
    // Row 249 holds package 250. Opening the menu ties it to that package, and hiding it does not
    // undo this.
    m_table.ShowContextMenu(QPoint(0, 0), 249);
    m_table.ContextMenu().hide();
    const QString strPinned = m_table.RowLine(249);
    ASSERT_TRUE(strPinned.startsWith(QStringLiteral("250\t")));
    // 551 packages in all leave 301 to 551, so none of the first rows remain and row 249 now shows
    // package 550.
    AppendMany(252, 300);
    ASSERT_FALSE(m_table.RowLine(249).startsWith(QStringLiteral("250\t")));
    // Runs each item once after the package has left. The details item is triggered only here, so
    // exactly one dialog is expected below.
    for (const char* pszItem : {"&Copy Row", "Copy Data as &Hex", "&Details..."}) {
        clipboard.clear();
        MenuItem(pszItem)->trigger();
    }
    // The details of package 250, whose one data byte is 249.
    const auto dialogs = m_table.window()->findChildren<CPackageDetailsDlg*>();
    ASSERT_EQ(dialogs.size(), 1);
    EXPECT_NE(dialogs.front()->Text().indexOf(QStringLiteral("Index: 250")), -1) << dialogs.front()->Text().toStdString();
    // Triggered again, one at a time, because in the loop each copy is replaced before it can be
    // checked.
    MenuItem("&Copy Row")->trigger();
    EXPECT_EQ(clipboard.text(), strPinned);
    MenuItem("Copy Data as &Hex")->trigger();
    EXPECT_EQ(clipboard.text(), "F9");
}
