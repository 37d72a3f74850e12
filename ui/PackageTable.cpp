#include "PackageTable.h"

#include "CellWidthMeter.h"
#include "PackageCellDelegate.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QPalette>
#include <QScrollBar>

CPackageTable::CPackageTable(QWidget* parent) : QTableView(parent), m_font(font())
{
    setModel(&m_model);
    setItemDelegate(new CPackageCellDelegate(*this));
}

void CPackageTable::SetUp(const QFont& dialogFont)
{
    m_font = dialogFont;
    SetUpStyles();
    setShowGrid(true);
    for (int nColumn = 0; nColumn < kColumnCount; ++nColumn)
        SetColumnWidth(nColumn, GetTextWidth(CPackageTableModel::Heading(nColumn)));
}

void CPackageTable::SetUpStyles()
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // The selected row stays marked while another control has the focus.
    QPalette pal = palette();
    pal.setColor(QPalette::Inactive, QPalette::Highlight,
                 pal.color(QPalette::Active, QPalette::Highlight));
    pal.setColor(QPalette::Inactive, QPalette::HighlightedText,
                 pal.color(QPalette::Active, QPalette::HighlightedText));
    setPalette(pal);
    setSortingEnabled(false);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setStretchLastSection(false);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(QFontMetrics(m_font).height() + 4);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::SelectedClicked);
    setWordWrap(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
}

int CPackageTable::GetTextWidth(QStringView text) const
{
    return CellTextWidth(m_font, text.toString());
}

void CPackageTable::SetPackageCell(QStringView text, int nRow, int nColumn)
{
    WidenColumn(nColumn, GetTextWidth(text));
    m_model.SetCell(nRow, nColumn, text.toString());
}

void CPackageTable::WidenColumn(int nColumn, int nWidth)
{
    if (GetColumnWidth(nColumn) < nWidth)
        SetColumnWidth(nColumn, nWidth);
}

void CPackageTable::DeleteItem(int nRow)
{
    m_model.DeleteRow(nRow);
}

void CPackageTable::InsertItem(int nRow)
{
    m_model.InsertRow(nRow);
}

void CPackageTable::ScrollOneRow(bool bMeasureStep)
{
    if (bMeasureStep)
        MeasureScrollStep();
    ScrollSteps(1);
}

void CPackageTable::MeasureScrollStep()
{
    m_nScrollStep = m_model.rowCount() > 0 ? rowHeight(0) : 0;
}

void CPackageTable::ScrollSteps(int nSteps)
{
    if (nSteps <= 0 || m_nScrollStep <= 0)
        return;
    // The scroll range follows new rows only after the pending layout has run.
    executeDelayedItemsLayout();
    QScrollBar* pBar = verticalScrollBar();
    pBar->setValue(pBar->value() + nSteps * m_nScrollStep);
}

void CPackageTable::DeleteAllItems()
{
    m_model.Clear();
}

int CPackageTable::GetColumnWidth(int nColumn) const
{
    return horizontalHeader()->sectionSize(nColumn);
}

void CPackageTable::SetColumnWidth(int nColumn, int nWidth)
{
    horizontalHeader()->resizeSection(nColumn, nWidth);
}
