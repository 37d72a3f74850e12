// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/PackageTable.h"

#include "ui/CellWidthMeter.h"
#include "ui/PackageCellDelegate.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include <cstring>
#include <string>

#include "protocol/RowExport.h"
#include "ui/PackageDetailsDlg.h"
#include "ui/RecordTexts.h"
#include "ui/RowsFile.h"
#include "ui/SaveFileDialog.h"

CPackageTable::CPackageTable(QWidget* parent)
    : QTableView(parent), m_font(font()), m_menuContext(this)
{
    setModel(&m_model);
    // The view does not take ownership of a delegate; this one is deleted with the table because
    // its constructor makes the table its parent.
    setItemDelegate(new CPackageCellDelegate(*this));
    BuildContextMenu();
    // Column 0 keeps its in-place edit on a double click; the others open the details.
    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.column() > 0)
            ShowDetails(index.row());
    });
}

void CPackageTable::SetUp(const QFont& dialogFont)
{
    // Set first, because the row height in SetUpStyles and the widths from GetTextWidth are both
    // taken from m_font.
    m_font = dialogFont;
    // The widths are measured in the dialog's font; a theme's larger heading font would cut
    // the headings.
    horizontalHeader()->setFont(m_font);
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
    // All rows get one height, so the step measured on row 0 holds for the others: a font 16
    // pixels high gives rows of 20.
    verticalHeader()->setDefaultSectionSize(QFontMetrics(m_font).height() + 4);
    // These triggers open an editor in column 0 alone, the one column the model flags as editable;
    // its setData then refuses the new text.
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::SelectedClicked);
    setWordWrap(false);
    // Tab goes on to the next control; the arrow keys move within the table.
    setTabKeyNavigation(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // ScrollSteps adds pixel heights to the scroll bar's value, so the bar has to count pixels and
    // not rows.
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
}

int CPackageTable::GetTextWidth(QStringView text) const
{
    return CellTextWidth(m_font, text.toString());
}

void CPackageTable::WidenColumn(int nColumn, int nWidth)
{
    if (GetColumnWidth(nColumn) < nWidth)
        SetColumnWidth(nColumn, nWidth);
}

void CPackageTable::MeasureScrollStep()
{
    // With no rows the step is 0, and ScrollSteps then does nothing until a later measurement.
    m_nScrollStep = m_model.rowCount() > 0 ? rowHeight(0) : 0;
}

void CPackageTable::ScrollSteps(int nSteps)
{
    if (nSteps <= 0 || m_nScrollStep <= 0)
        return;
    // The scroll range follows new rows only after the pending layout has run.
    executeDelayedItemsLayout();
    QScrollBar* pBar = verticalScrollBar();
    // Moves on from where the view stands instead of jumping to the end: at 100 with a step of 20,
    // three steps lead to 160. The bar stops at its maximum, so a view already there stays on the
    // newest row.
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

// ---- Context menu and row commands ----

void CPackageTable::BuildContextMenu()
{
    m_pActionCopyRow = m_menuContext.addAction(QStringLiteral("&Copy Row"), this, [this] {
        if (m_bPinnedRow)
            QGuiApplication::clipboard()->setText(m_strPinnedLine);
    });
    // Shown only: the table's own key handling copies the current row.
    m_pActionCopyRow->setShortcut(QKeySequence::Copy);
    m_pActionCopyRow->setShortcutContext(Qt::WidgetShortcut);
    m_pActionCopyRow->setShortcutVisibleInContextMenu(true);
    m_pActionCopyHex = m_menuContext.addAction(QStringLiteral("Copy Data as &Hex"), this, [this] {
        if (m_pinnedRecord.bValid)
            QGuiApplication::clipboard()->setText(DataAsHex(m_pinnedRecord.View()));
    });
    m_pActionCopyText = m_menuContext.addAction(QStringLiteral("Copy Data as &Text"), this, [this] {
        if (m_pinnedRecord.bValid)
            QGuiApplication::clipboard()->setText(DataAsText(m_pinnedRecord.View()));
    });
    m_pActionDetails = m_menuContext.addAction(QStringLiteral("&Details..."), this, [this] {
        if (m_pinnedRecord.bValid)
            (new CPackageDetailsDlg(m_pinnedRecord.View(), window(), m_pLayouts))->show();
    });
    m_menuContext.addSeparator();
    m_pActionSaveRows = m_menuContext.addAction(QStringLiteral("Save Rows &As..."), this,
                                                [this] { SaveRowsAs(); });
    auto* pShiftF10 = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), this, nullptr, nullptr,
                                    Qt::WidgetShortcut);
    connect(pShiftF10, &QShortcut::activated, this, [this] {
        const int nRow = currentIndex().row();
        ShowContextMenu(viewport()->mapToGlobal(visualRect(currentIndex()).center()), nRow);
    });
}

void CPackageTable::ShowContextMenu(const QPoint& posGlobal, int nRow)
{
    // A click below the last row gives -1. With five rows, 0 to 4 are pinned and any other number
    // leaves the menu without a package.
    m_bPinnedRow = nRow >= 0 && nRow < m_model.rowCount();
    m_strPinnedLine = m_bPinnedRow ? RowLine(nRow) : QString();
    const RowRecord* pRecord = m_bPinnedRow ? RecordOf(nRow) : nullptr;
    // Copied, since the pointer leads into the model, whose rows may be dropped while the menu is
    // open. Without a record an empty one is stored, so that nothing remains of the package pinned
    // before.
    m_pinnedRecord = pRecord != nullptr ? *pRecord : RowRecord{};
    const bool bRecord = pRecord != nullptr;
    m_pActionCopyRow->setEnabled(m_bPinnedRow);
    for (QAction* pAction : {m_pActionCopyHex, m_pActionCopyText, m_pActionDetails})
        pAction->setEnabled(bRecord);
    m_pActionSaveRows->setEnabled(m_model.rowCount() > 0);
    m_menuContext.popup(posGlobal);
}

void CPackageTable::contextMenuEvent(QContextMenuEvent* pEvent)
{
    // From the mouse the position is the viewport's; from the keyboard, the current row.
    if (pEvent->reason() == QContextMenuEvent::Mouse) {
        ShowContextMenu(pEvent->globalPos(), indexAt(pEvent->pos()).row());
        return;
    }
    const QRect rectCurrent = visualRect(currentIndex());
    const QPoint pos = rectCurrent.isValid() ? rectCurrent.center() : QPoint(0, 0);
    ShowContextMenu(viewport()->mapToGlobal(pos), currentIndex().row());
}

void CPackageTable::keyPressEvent(QKeyEvent* pEvent)
{
    // Taken before the base class sees it, which would copy the current cell's text alone.
    if (pEvent == QKeySequence::Copy) {
        CopyRow(currentIndex().row());
        return;
    }
    QTableView::keyPressEvent(pEvent);
}

// A view that shows the newest row goes on showing it when it shrinks, as after the window
// is restored from maximised.
void CPackageTable::resizeEvent(QResizeEvent* pEvent)
{
    QScrollBar* pBar = verticalScrollBar();
    // Must be read before the base class handles the event, which recomputes the range. A bar at
    // 500 of 500 whose maximum becomes 700 is moved to 700; one at 300 is not moved to the end.
    const bool bAtEnd = pBar->value() == pBar->maximum();
    QTableView::resizeEvent(pEvent);
    if (bAtEnd)
        pBar->setValue(pBar->maximum());
}

// Without this the view moves its current index to a neighbour and scrolls to it, so a
// selection would pull the view back to the top whenever the cap drops the selected row.
void CPackageTable::rowsAboutToBeRemoved(const QModelIndex& parent, int nFirst, int nLast)
{
    // No current index gives -1, which is in no removed range. When rows 0 to 2 go, a current row
    // 1 is cleared, while a current row 5 stays with its package and becomes row 2.
    const int nCurrent = currentIndex().row();
    if (selectionModel() != nullptr && nCurrent >= nFirst && nCurrent <= nLast)
        selectionModel()->clear();
    QTableView::rowsAboutToBeRemoved(parent, nFirst, nLast);
}

// Null stands for both a row out of range and a row whose record is not valid, so callers need one
// check. The pointer leads into the model and must not be kept across a change of its rows.
const RowRecord* CPackageTable::RecordOf(int nRow) const
{
    const RowRecord& record = m_model.Record(nRow);
    return record.bValid ? &record : nullptr;
}

// A tab or line break inside a cell would split the line; it is copied as the space it
// shows as.
QString CPackageTable::RowLine(int nRow) const
{
    QStringList cells;
    for (int nColumn = 0; nColumn < kColumnCount; ++nColumn) {
        // A copy, so replacing characters leaves the text cached in the model as it was.
        QString text = m_model.Cell(nRow, nColumn);
        for (QChar& ch : text) {
            if (ch == u'\t' || ch == u'\r' || ch == u'\n')
                ch = u' ';
        }
        cells << text;
    }
    return cells.join(u'\t');
}

void CPackageTable::CopyRow(int nRow)
{
    // The range is checked here because RowLine would turn a missing row into a line of bare tabs.
    if (nRow >= 0 && nRow < m_model.rowCount())
        QGuiApplication::clipboard()->setText(RowLine(nRow));
}

void CPackageTable::CopyDataAsHex(int nRow)
{
    if (const RowRecord* pRecord = RecordOf(nRow))
        QGuiApplication::clipboard()->setText(DataAsHex(pRecord->View()));
}

void CPackageTable::CopyDataAsText(int nRow)
{
    if (const RowRecord* pRecord = RecordOf(nRow))
        QGuiApplication::clipboard()->setText(DataAsText(pRecord->View()));
}

void CPackageTable::ShowDetails(int nRow)
{
    if (const RowRecord* pRecord = RecordOf(nRow))
        (new CPackageDetailsDlg(pRecord->View(), window(), m_pLayouts))->show();
}

void CPackageTable::SaveRowsAs()
{
    const QString strPath = AskSaveFileName(this, QStringLiteral("Save Rows As"),
                                            QStringLiteral("CSV files (*.csv)"),
                                            QStringLiteral("csv"));
    if (!strPath.isEmpty())
        SaveRowsAs(strPath);
}

void CPackageTable::SaveRowsAs(const QString& strPath)
{
    const QString strError = SaveRows(strPath);
    if (!strError.isEmpty())
        QMessageBox::warning(this, QStringLiteral("Save Rows As"), strError);
}

QString CPackageTable::SaveRows(const QString& strPath) const
{
    std::string content = CsvHeadingLine(m_pLayouts != nullptr);
    for (int nRow = 0; nRow < m_model.rowCount(); ++nRow) {
        if (const RowRecord* pRecord = RecordOf(nRow))
            content += CsvRecordLine(pRecord->View(), m_pLayouts.get());
    }
    const int nError = WriteWholeFile(QFile::encodeName(strPath).toStdString(), content);
    if (nError == 0)
        return {};
    return QStringLiteral("%1 could not be written: %2")
        .arg(strPath, QString::fromLocal8Bit(std::strerror(nError)));
}

// With no row there is no current cell to show the focus on, so the table shows it itself.
void CPackageTable::paintEvent(QPaintEvent* pEvent)
{
    QTableView::paintEvent(pEvent);
    if (!hasFocus() || m_model.rowCount() > 0)
        return;
    QPainter painter(viewport());
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.rect = viewport()->rect().adjusted(1, 1, -1, -1);
    option.backgroundColor = palette().color(QPalette::Base);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}

void CPackageTable::focusInEvent(QFocusEvent* pEvent)
{
    QTableView::focusInEvent(pEvent);
    viewport()->update();
}

void CPackageTable::focusOutEvent(QFocusEvent* pEvent)
{
    QTableView::focusOutEvent(pEvent);
    viewport()->update();
}
