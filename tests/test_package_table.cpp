#include <QAbstractItemModelTester>
#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "PackageTable.h"
#include "PackageTableBatch.h"
#include "TableTestRows.h"

namespace {

const char* const kHeadings[8] = {"Index",         "Type",           "Total length of package",
                                  "Tag name",      "Total package",  "Current package",
                                  "Length of data", "Data in hex"};

// The dialog's font differs from the table's own, so a width taken in the wrong font shows.
QFont DialogFont()
{
    QFont font("DejaVu Sans");
    font.setPixelSize(19);
    return font;
}

int Measured(const QString& text)
{
    return QFontMetrics(DialogFont()).horizontalAdvance(text) + 15;
}

class PackageTableTest : public ::testing::Test {
protected:
    PackageTableTest()
        : m_tester(&m_table.Model(), QAbstractItemModelTester::FailureReportingMode::Fatal)
    {
        m_table.SetUp(DialogFont());
    }

    void AppendRows(int nFirstIndex, int nCount)
    {
        for (int i = 0; i < nCount; ++i)
            AppendTestRow(m_table, m_nRow, TestRowTexts(nFirstIndex + i));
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
    int m_nRow = 0;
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
    EXPECT_NE(Measured("Total length of package"),
              QFontMetrics(m_table.font()).horizontalAdvance("Total length of package") + 15);
    EXPECT_TRUE(m_table.showGrid());
    EXPECT_FALSE(m_table.verticalHeader()->isVisibleTo(&m_table));
    EXPECT_FALSE(m_table.horizontalHeader()->sectionsClickable());
    EXPECT_FALSE(m_table.isSortingEnabled());
    EXPECT_EQ(m_table.selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(m_table.selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_FALSE(m_table.wordWrap());
    const QPalette pal = m_table.palette();
    EXPECT_EQ(pal.color(QPalette::Inactive, QPalette::Highlight),
              pal.color(QPalette::Active, QPalette::Highlight));
}

TEST_F(PackageTableTest, ColumnsGrowToExactlyTheWidestTextAndNeverShrink)
{
    const QString strLong = "a tag name far longer than its heading";
    const int nInitial = Measured("Tag name");
    struct Case {
        const char* name;
        int nUserWidth;  // 0: as set up
        QString text;
        int nExpected;
    } cases[] = {
        {"wider text widens to its width", 0, strLong, Measured(strLong)},
        {"narrower text leaves the column", 0, "t", nInitial},
        {"empty text leaves the column", 0, "", nInitial},
        {"column narrowed by the user widens again", 20, "Tag name", nInitial},
        {"column widened by the user keeps its width", 900, strLong, 900},
    };
    EXPECT_EQ(m_table.GetTextWidth(u""), 15);
    m_table.InsertItem(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_table.SetColumnWidth(3, c.nUserWidth > 0 ? c.nUserWidth : nInitial);
        m_table.SetPackageCell(c.text, 0, 3);
        EXPECT_EQ(m_table.GetColumnWidth(3), c.nExpected);
        EXPECT_EQ(Cell(0, 3), c.text);
    }
}

TEST_F(PackageTableTest, RowCapKeepsTheNewest251AndClearingKeepsWidths)
{
    AppendRows(1, 251);
    EXPECT_EQ(m_table.Model().rowCount(), 251);
    EXPECT_EQ(Cell(0, 0), "1");

    AppendRows(252, 1);
    EXPECT_EQ(m_table.Model().rowCount(), 251);
    EXPECT_EQ(Cell(0, 0), "2");
    EXPECT_EQ(Cell(250, 0), "252");

    m_table.InsertItem(251);
    m_table.SetPackageCell(u"a cell wide enough to widen the first column", 251, 0);
    const std::vector<int> widths = Widths();
    m_table.DeleteAllItems();
    m_nRow = 0;
    EXPECT_EQ(m_table.Model().rowCount(), 0);
    EXPECT_EQ(Widths(), widths);

    AppendRows(1, 1);
    EXPECT_EQ(m_table.Model().rowCount(), 1);
    EXPECT_EQ(Cell(0, 0), "1");
}

TEST_F(PackageTableTest, ViewScrollsOnlyOnceRowsOverflowAndThenFollowsTheNewest)
{
    m_table.resize(600, 220);
    m_table.show();
    QScrollBar* pBar = m_table.verticalScrollBar();

    AppendRows(1, 2);
    EXPECT_EQ(pBar->value(), 0);

    AppendRows(3, 60);
    EXPECT_GT(pBar->value(), 0);
    EXPECT_EQ(pBar->value(), pBar->maximum());
    const QRect rectLast = m_table.visualRect(m_table.Model().index(61, 0));
    EXPECT_TRUE(m_table.viewport()->rect().contains(rectLast)) << rectLast.y();
}

TEST_F(PackageTableTest, EditedFirstCellKeepsItsText)
{
    AppendRows(7, 1);
    const QModelIndex first = m_table.Model().index(0, 0);
    EXPECT_TRUE(m_table.Model().flags(first) & Qt::ItemIsEditable);
    EXPECT_FALSE(m_table.Model().flags(m_table.Model().index(0, 1)) & Qt::ItemIsEditable);
    EXPECT_TRUE(m_table.editTriggers() & QAbstractItemView::DoubleClicked);
    EXPECT_TRUE(m_table.editTriggers() & QAbstractItemView::EditKeyPressed);

    m_table.show();
    m_table.setCurrentIndex(first);
    QTest::keyClick(&m_table, Qt::Key_F2);
    auto* pEditor = m_table.findChild<QLineEdit*>();
    ASSERT_NE(pEditor, nullptr);
    EXPECT_EQ(pEditor->text(), "7");
    pEditor->setText("edited");
    QTest::keyClick(pEditor, Qt::Key_Return);
    EXPECT_EQ(Cell(0, 0), "7");
}

TEST(PackageTablePaintTest, LongTextsLookAsIfDrawnWhole)
{
    QString strHex;
    for (int i = 0; i < 1000; ++i)
        strHex += QString("<%1>").arg(i % 256, 2, 16, QChar('0')).toUpper();
    CPackageTable tables[2];
    tables[1].setItemDelegate(new QStyledItemDelegate(&tables[1]));
    for (CPackageTable& table : tables) {
        table.SetUp(DialogFont());
        table.resize(700, 200);
        table.show();
        int nRow = 0;
        for (int nIndex = 1; nIndex <= 8; ++nIndex)
            AppendTestRow(table, nRow, TestRowTexts(nIndex, nIndex % 2 ? strHex : "<01>"));
    }
    const struct {
        const char* name;
        int nScroll;
        int nDataWidth;  // 0: as widened
    } cases[] = {{"at the start", 0, 0}, {"scrolled into the data", 3000, 0},
                 {"data column narrowed", 0, 900}, {"narrowed and scrolled", 400, 900}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QImage images[2];
        for (int i = 0; i < 2; ++i) {
            if (c.nDataWidth > 0)
                tables[i].SetColumnWidth(7, c.nDataWidth);
            QApplication::processEvents();
            tables[i].horizontalScrollBar()->setValue(c.nScroll);
            images[i] = tables[i].grab().toImage();
        }
        EXPECT_EQ(tables[0].horizontalScrollBar()->value(), c.nScroll);
        EXPECT_TRUE(images[0] == images[1]);
    }
}

// A script of table operations, applied once straight to a table and once through a batch
// that commits every few operations: both tables must end alike.
struct ScriptOp {
    enum Kind { Delete, Insert, Set, Scroll } kind;
    int nRow = 0;
    int nColumn = 0;
    QString text;
    // An insertion of a package row: the eight cells that follow are its texts.
    std::shared_ptr<TestPackage> pPackage = nullptr;
};

std::vector<ScriptOp> FloodScript(int nPackages)
{
    std::vector<ScriptOp> script;
    int nRow = 0;
    for (int nIndex = 1; nIndex <= nPackages; ++nIndex) {
        if (nRow > 250) {
            script.push_back({ScriptOp::Delete, 0, 0, {}});
            nRow = 250;
        }
        // Wide data early on: its row is dropped by the cap, its width must stay.
        auto pPackage = MakeTestPackage(
            nIndex, nIndex == 7 ? std::vector<unsigned char>(300, 0xDB) : std::vector<unsigned char>());
        const auto texts = RecordTexts(pPackage->record);
        script.push_back({ScriptOp::Insert, nRow, 0, {}, pPackage});
        for (int nColumn = 0; nColumn < 8; ++nColumn)
            script.push_back({ScriptOp::Set, nRow, nColumn, texts[nColumn]});
        script.push_back({ScriptOp::Scroll, nRow == 0 ? 1 : 0, 0, {}});
        ++nRow;
    }
    return script;
}

std::vector<ScriptOp> MixedScript()
{
    std::vector<ScriptOp> script = FloodScript(5);
    const std::vector<ScriptOp> more = {
        {ScriptOp::Insert, 2, 0, {}},       {ScriptOp::Set, 2, 1, "mid"},
        {ScriptOp::Delete, 3, 0, {}},       {ScriptOp::Set, 0, 7, "first row again"},
        {ScriptOp::Delete, 0, 0, {}},       {ScriptOp::Insert, 99, 0, {}},
        {ScriptOp::Set, 5, 2, "appended"},  {ScriptOp::Insert, 0, 0, {}},
        {ScriptOp::Set, 0, 0, "new first"}, {ScriptOp::Delete, 6, 0, {}},
        {ScriptOp::Delete, 40, 0, {}},      {ScriptOp::Set, 40, 0, "nowhere"},
        {ScriptOp::Delete, 5, 0, {}},       {ScriptOp::Scroll, 0, 0, {}},
    };
    script.insert(script.end(), more.begin(), more.end());
    return script;
}

void ApplyDirect(CPackageTable& table, const ScriptOp& op)
{
    switch (op.kind) {
    case ScriptOp::Delete: table.DeleteItem(op.nRow); break;
    case ScriptOp::Insert: table.InsertItem(op.nRow); break;
    case ScriptOp::Set: table.SetPackageCell(op.text, op.nRow, op.nColumn); break;
    case ScriptOp::Scroll: table.ScrollOneRow(op.nRow != 0); break;
    }
}

void ApplyBatched(CPackageTable& table, CPackageTableBatch& batch, const ScriptOp& op)
{
    switch (op.kind) {
    case ScriptOp::Delete: batch.DeleteItem(op.nRow); break;
    case ScriptOp::Insert: batch.InsertItem(op.nRow); break;
    case ScriptOp::Set:
        batch.SetPackageCell(QString(op.text), op.nRow, op.nColumn, table.GetTextWidth(op.text));
        break;
    case ScriptOp::Scroll: batch.ScrollOneRow(op.nRow != 0); break;
    }
}

// Feeds `script` to `batch`, committing every `nEvery` steps. With `bRows` a package row's
// insertion and its eight cells go in as one record, its bytes read from a store that is
// scribbled over and dropped whenever the batch has been told to take its texts.
void ApplyScriptBatched(CPackageTable& table, CPackageTableBatch& batch,
                        const std::vector<ScriptOp>& script, int nEvery, bool bRows)
{
    std::deque<std::vector<unsigned char>> store;
    auto releaseStore = [&] {
        batch.TakeTexts();
        for (std::vector<unsigned char>& bytes : store)
            std::fill(bytes.begin(), bytes.end(), 0xEE);
        store.clear();
    };
    int nSteps = 0;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const ScriptOp& op = script[i];
        if (bRows && op.pPackage != nullptr) {
            PackageRecord record = op.pPackage->record;
            record.pBytes = store.emplace_back(op.pPackage->bytes).data();
            int widths[8] = {};
            for (int nColumn = 0; nColumn < 8; ++nColumn)
                widths[nColumn] = table.GetTextWidth(script[++i].text);
            batch.InsertRow(op.nRow, record, widths);
        } else {
            ApplyBatched(table, batch, op);
        }
        if (++nSteps % nEvery == 0)
            batch.Commit();
        if (nSteps % 7 == 0)
            releaseStore();
    }
    batch.Commit();
    releaseStore();
}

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
    ASSERT_EQ(batched.Model().rowCount(), direct.Model().rowCount());
    // A row that came as a record keeps the record its cells show.
    for (int nRow = 0; nRow < batched.Model().rowCount(); ++nRow) {
        const RowRecord& record = batched.Model().Record(nRow);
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
    const struct {
        const char* name;
        std::vector<ScriptOp> script;
    } scripts[] = {{"flood past the cap", FloodScript(300)}, {"mixed edits", MixedScript()}};
    std::vector<std::unique_ptr<CPackageTable>> tables;
    for (const auto& s : scripts) {
        CPackageTable* pDirect = NewShownTable(tables);
        for (const ScriptOp& op : s.script)
            ApplyDirect(*pDirect, op);
        const int nInserts = static_cast<int>(std::count_if(
            s.script.begin(), s.script.end(),
            [](const ScriptOp& op) { return op.kind == ScriptOp::Insert; }));
        for (const bool bRows : {false, true}) {
            for (int nEvery : {1, 11, 100000}) {
                SCOPED_TRACE(std::string(s.name) + ", commit every " + std::to_string(nEvery) +
                             (bRows ? ", whole rows" : ""));
                CPackageTable* pBatched = NewShownTable(tables);
                QAbstractItemModelTester tester(&pBatched->Model(),
                                                QAbstractItemModelTester::FailureReportingMode::Fatal);
                CPackageTableBatch batch(*pBatched);
                int nTakenIn = 0;
                QObject::connect(&pBatched->Model(), &CPackageTableModel::RowsTakenIn,
                                 [&nTakenIn](int n) { nTakenIn += n; });
                ApplyScriptBatched(*pBatched, batch, s.script, nEvery, bRows);
                ExpectAlike(*pDirect, *pBatched);
                EXPECT_EQ(nTakenIn, nInserts);
            }
        }
    }
}

}  // namespace
