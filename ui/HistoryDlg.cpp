// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/HistoryDlg.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QMouseEvent>
#include <QMessageBox>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QToolButton>
#include <QTextCharFormat>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "protocol/PackageLayouts.h"
#include "protocol/RowExport.h"
#include "session/SessionFiles.h"
#include "session/SessionRates.h"
#include "ui/PackageDetailsDlg.h"
#include "ui/RecordTexts.h"
#include "ui/SaveFileDialog.h"

namespace {

// The singular is used for exactly 1, so zero reads "0 rows".
QString Plural(std::int64_t n, const char* pszOne, const char* pszMany)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? pszOne : pszMany));
}

// A filter value in quotes when it holds a space.
QString QuotedValue(const QString& strValue)
{
    return strValue.contains(u' ') ? u'"' + strValue + u'"' : strValue;
}

// Takes microseconds since the epoch and drops what is below a millisecond: 1999 becomes 1. The
// text is in the machine's local time zone.
QString LocalTime(std::int64_t nUs, const char* pszFormat)
{
    return QDateTime::fromMSecsSinceEpoch(nUs / 1000).toString(QLatin1String(pszFormat));
}

// Below 1 MiB the size is rounded up to whole KiB, so a file of 1 byte shows "1 KiB" and not 0.
// From 1 MiB on it has one decimal: 1 572 864 bytes give "1.5 MiB".
QString FileSizeText(std::uintmax_t nBytes)
{
    if (nBytes < 1024 * 1024)
        return QStringLiteral("%1 KiB").arg((nBytes + 1023) / 1024);
    return QStringLiteral("%1 MiB").arg(static_cast<double>(nBytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

// FillRecentMenu opens each file it lists, so this also bounds the work done before the menu
// appears.
constexpr int kRecentSessions = 10;

// The widest text a column shows; a column not named here is as wide as its heading.
QLatin1String WidestText(int nColumn)
{
    switch (nColumn) {
    case CHistoryModel::Seq: return QLatin1String("00000000");
    case CHistoryModel::Connection: return QLatin1String("000000");
    case CHistoryModel::Sender: return QLatin1String("255.255.255.255:65535");
    case CHistoryModel::Time: return QLatin1String("2027-12-31 23:59:59.999");
    case CHistoryModel::Tag: return QLatin1String("MMMMMMMMMMMM");
    case CHistoryModel::Type:
    case CHistoryModel::Total:
    case CHistoryModel::Current: return QLatin1String("65535");
    case CHistoryModel::Length: return QLatin1String("1000");
    default: return QLatin1String("");
    }
}

}  // namespace

CHistoryDlg::CHistoryDlg(QWidget* pParent)
    : QDialog(pParent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      m_model(this),
      m_strSessionFolder(QFile::decodeName(SessionFolder().c_str())),
      m_menuRecent(QStringLiteral("&Recent Sessions")),
      m_menuContext(this)
{
    setModal(false);
    // The order matters: BuildMenuBar puts the actions that BuildContextMenu creates into its own
    // menus, so the context menu has to be built first.
    CreateControls();
    BuildContextMenu();
    BuildMenuBar();
    // A start of 0 stands for "not known" and gives the plain title until a session is opened.
    UpdateTitle(0);
    connect(&m_model, &CHistoryModel::Counted, this, &CHistoryDlg::OnCounted);
    m_timerRefresh.setInterval(kRefreshMs);
    connect(&m_timerRefresh, &QTimer::timeout, this, &CHistoryDlg::Refresh);
    // New rows are polled for: on each tick Refresh asks the model what has been added, and brings
    // the counts and the trouble line up to date.
    m_timerRefresh.start();
}

// The table goes before the dialog's QObject part, which would still pass it events.
CHistoryDlg::~CHistoryDlg()
{
    m_table.viewport()->removeEventFilter(this);
}

void CHistoryDlg::CreateControls()
{
    m_editFilter.setAccessibleName(QStringLiteral("Filter"));
    m_editFilter.setPlaceholderText(QStringLiteral("Filter: tag=pump sender=127.0.0.2,127.0.0.5 not type=3 data~0A FF current>3 ..."));
    m_editFilter.setClearButtonEnabled(true);
    // The clear button's action is a child that the line edit creates in setClearButtonEnabled, so
    // the search has to come after that call.
    for (QAction* pAction : m_editFilter.findChildren<QAction*>()) {
        pAction->setText(QStringLiteral("Clear Filter"));
        pAction->setToolTip(QStringLiteral("Clear Filter"));
    }
    for (QWidget* pButton : m_editFilter.findChildren<QToolButton*>())
        pButton->setAccessibleName(QStringLiteral("Clear Filter"));
    connect(&m_editFilter, &QLineEdit::returnPressed, this, &CHistoryDlg::ApplyFilter);
    // textEdited comes from the user's typing and not from setText or clear, so code that changes
    // the text itself must call ClearFilterMark too.
    connect(&m_editFilter, &QLineEdit::textEdited, this, [this] { ClearFilterMark(); });
    SetUpTable();
    CreateEarlierBar();
    m_staticPaused.setTextFormat(Qt::PlainText);
    m_buttonJump.setText(QStringLiteral("Jump to Newest"));
    connect(&m_buttonJump, &QPushButton::clicked, this, &CHistoryDlg::JumpToNewest);
    // Push buttons in a QDialog are auto-default; left so, Return in the filter box could press
    // this button as well as apply the filter.
    m_buttonJump.setAutoDefault(false);

    auto* pTop = new QHBoxLayout;
    pTop->addWidget(&m_editFilter, 1);
    pTop->addWidget(&m_staticCount);
    pTop->addWidget(&m_staticNotKept);
    // Plain text, because the line can carry an error reason, which a label would otherwise be
    // free to read as markup.
    m_staticTrouble.setTextFormat(Qt::PlainText);
    m_staticTrouble.setVisible(false);
    auto* pBottom = new QHBoxLayout;
    pBottom->addWidget(&m_staticPaused);
    pBottom->addWidget(&m_staticMessage, 1);
    pBottom->addWidget(&m_staticTrouble);
    pBottom->addWidget(&m_buttonJump);
    m_staticMessage.setTextFormat(Qt::PlainText);
    // The layouts are made with new because the dialog's layout takes them over; the widgets
    // placed in them are members of the dialog.
    auto* pLayout = new QVBoxLayout(this);
    pLayout->setMenuBar(&m_menuBar);
    pLayout->addWidget(&m_barEarlier);
    pLayout->addLayout(pTop);
    pLayout->addWidget(&m_table, 1);
    pLayout->addLayout(pBottom);
    resize(1000, 500);
    UpdatePaused();
}

void CHistoryDlg::SetUpTable()
{
    // The model has to be set first: the column widths below need its columns, and OnScrolled
    // needs the selection model that comes with it.
    m_table.setModel(&m_model);
    m_table.setAccessibleName(QStringLiteral("History"));
    m_table.setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table.setSelectionMode(QAbstractItemView::SingleSelection);
    m_table.setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table.setWordWrap(false);
    m_table.verticalHeader()->hide();
    // Rows of one fixed height spare the view from measuring their contents, which counts when a
    // session has very many rows.
    m_table.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table.verticalHeader()->setDefaultSectionSize(m_table.fontMetrics().height() + 4);
    m_table.horizontalHeader()->setStretchLastSection(true);
    m_table.horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    SetColumnWidths();
    m_pTint = new CConnectionTintDelegate(CHistoryModel::Connection, this);
    m_table.setItemDelegate(m_pTint);
    // A scroll area's mouse and context menu events arrive at its viewport, so the filter is
    // installed there and not on the table.
    m_table.viewport()->installEventFilter(this);
    // The signal also comes when code moves the bar; m_bScrollingToBottom tells OnScrolled which
    // moves are not the user's.
    connect(m_table.verticalScrollBar(), &QScrollBar::valueChanged, this, &CHistoryDlg::OnScrolled);
    // ShowDetails works on the pinned row, so the row clicked is pinned first.
    connect(&m_table, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        PinRow(index.row());
        ShowDetails();
    });
}

// From the font's metrics of the widest texts each column shows, so that no theme or font
// cuts the milliseconds off the time or a digit off the sender's port. The data column
// takes what is left.
void CHistoryDlg::SetColumnWidths()
{
    // Cells and headings can have different fonts, so each text is measured with the metrics of
    // the place where it is drawn.
    const QFontMetrics metricsCell = m_table.fontMetrics();
    const QFontMetrics metricsHeading = m_table.horizontalHeader()->fontMetrics();
    // Room on both sides for the focus frame margin, plus the width of two digits as slack.
    const int nPadding = 2 * m_table.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &m_table) +
                         metricsCell.horizontalAdvance(u'0') * 2;
    for (int nColumn = 0; nColumn < m_model.columnCount(); ++nColumn) {
        if (nColumn == CHistoryModel::Data)
            continue;
        const QString strHeading = m_model.headerData(nColumn, Qt::Horizontal, Qt::DisplayRole).toString();
        // The wider of the two wins: the Type column is as wide as "65535" unless its heading
        // needs more.
        const int nWidth = std::max(metricsCell.horizontalAdvance(WidestText(nColumn)),
                                    metricsHeading.horizontalAdvance(strHeading));
        m_table.setColumnWidth(nColumn, nWidth + nPadding);
    }
}

void CHistoryDlg::BuildContextMenu()
{
    // The index in m_pActionsNeedRow has a meaning: 0 to 3 copy or show the row, 4 to 7 filter on
    // it. BuildMenuBar splits the array at 4 to put its Filter entry between the groups, so a new
    // action must keep to that order.
    m_pActionsNeedRow[0] = m_menuContext.addAction(QStringLiteral("&Copy Row"), this, &CHistoryDlg::CopyRow);
    // Shown as in the main table; the table's own Ctrl+C copies the current row.
    m_pActionsNeedRow[0]->setShortcut(QKeySequence::Copy);
    // Widget scope keeps this entry's shortcut from competing with the QShortcut on the table made
    // below, which is the one that answers the key.
    m_pActionsNeedRow[0]->setShortcutContext(Qt::WidgetShortcut);
    m_pActionsNeedRow[0]->setShortcutVisibleInContextMenu(true);
    m_pActionsNeedRow[1] = m_menuContext.addAction(QStringLiteral("Copy Data as &Hex"), this, &CHistoryDlg::CopyDataAsHex);
    m_pActionsNeedRow[2] = m_menuContext.addAction(QStringLiteral("Copy Data as &Text"), this, &CHistoryDlg::CopyDataAsText);
    m_pActionsNeedRow[3] = m_menuContext.addAction(QStringLiteral("&Details..."), this, &CHistoryDlg::ShowDetails);
    m_menuContext.addSeparator();
    m_pActionsNeedRow[4] = m_menuContext.addAction(QStringLiteral("Filter on This &Sender"), this,
                                                   [this] { FilterOn(CHistoryModel::Sender); });
    m_pActionsNeedRow[5] = m_menuContext.addAction(QStringLiteral("Filter on This T&ag"), this,
                                                   [this] { FilterOn(CHistoryModel::Tag); });
    m_pActionsNeedRow[6] = m_menuContext.addAction(QStringLiteral("Filter on This T&ype"), this,
                                                   [this] { FilterOn(CHistoryModel::Type); });
    m_pActionsNeedRow[7] = m_menuContext.addAction(QStringLiteral("Filter on This C&onnection"), this,
                                                   [this] { FilterOn(CHistoryModel::Connection); });
    m_menuContext.addSeparator();
    // The action's triggered signal carries the new check state, which becomes the bOn of
    // SetConnectionTint.
    m_pActionTint = m_menuContext.addAction(QStringLiteral("Colour by Co&nnection"), this,
                                            &CHistoryDlg::SetConnectionTint);
    m_pActionTint->setCheckable(true);
    m_menuContext.addSeparator();
    m_pActionSaveTransfer = m_menuContext.addAction(QStringLiteral("Save &Transfer Data As..."), this,
                                                    &CHistoryDlg::SaveTransferDataAs);
    m_pActionSave = m_menuContext.addAction(QStringLiteral("Save Rows &As..."), this, &CHistoryDlg::SaveRowsAs);
    m_pActionOpen = m_menuContext.addAction(QStringLiteral("Op&en Session..."), this, &CHistoryDlg::OpenSessionFile);
    m_menuContext.addMenu(&m_menuRecent);
    // Filled afresh whenever it is about to open, so new and deleted session files are seen. The
    // context menu and the Session menu share this one menu.
    connect(&m_menuRecent, &QMenu::aboutToShow, this, &CHistoryDlg::FillRecentMenu);
    // The key can come without a menu having pinned a row, so the current row is pinned first.
    // With no current row the index is -1, and the copy depends on the pin that PinRow then
    // leaves.
    auto* pCopy = new QShortcut(QKeySequence::Copy, &m_table, nullptr, nullptr, Qt::WidgetShortcut);
    connect(pCopy, &QShortcut::activated, this, [this] {
        PinRow(m_table.currentIndex().row());
        CopyRow();
    });
}

// The same actions as the row menu; from here they act on the current row.
void CHistoryDlg::BuildMenuBar()
{
    QMenu* pSession = m_menuBar.addMenu(QStringLiteral("&Session"));
    pSession->addAction(m_pActionOpen);
    // Once the action is also in the menu bar its shortcut works across the window, and not just
    // while the context menu is open.
    m_pActionOpen->setShortcut(QKeySequence::Open);
    pSession->addMenu(&m_menuRecent);
    m_pActionBackToLive = pSession->addAction(QStringLiteral("Back to &Live"), this, &CHistoryDlg::BackToLive);
    pSession->addSeparator();
    pSession->addAction(m_pActionSave);
    m_pActionSave->setShortcut(QKeySequence::Save);
    // Whether there is a live session to go back to changes as sessions are opened, so the state
    // is worked out when the menu opens.
    connect(pSession, &QMenu::aboutToShow, this,
            [this] { m_pActionBackToLive->setEnabled(IsEarlierSession() && !m_strLivePath.isEmpty()); });

    QMenu* pEdit = m_menuBar.addMenu(QStringLiteral("&Edit"));
    // Actions 0 to 3 here and 4 to 7 below are the same objects as in the context menu, so
    // enabling one there enables it here.
    for (int i = 0; i < 4; ++i)
        pEdit->addAction(m_pActionsNeedRow[i]);
    pEdit->addSeparator();
    QAction* pFilter = pEdit->addAction(QStringLiteral("&Filter"), this, &CHistoryDlg::FocusFilter);
    pFilter->setShortcut(QKeySequence::Find);
    for (int i = 4; i < 8; ++i)
        pEdit->addAction(m_pActionsNeedRow[i]);
    // The pin may be left over from an earlier context menu; opening this menu moves it to the
    // current row before the actions are enabled.
    connect(pEdit, &QMenu::aboutToShow, this, [this] {
        PinRow(m_table.currentIndex().row());
        EnableRowActions();
    });

    m_pMenuView = m_menuBar.addMenu(QStringLiteral("&View"));
    m_pMenuView->addAction(m_pActionTint);
    m_pMenuView->addAction(QStringLiteral("&Jump to Newest"), this, &CHistoryDlg::JumpToNewest);
}

void CHistoryDlg::EnableRowActions()
{
    // The actions share one condition, a pinned row. Callers pin first and call this after, or the
    // state would be that of the previous row.
    for (QAction* pAction : m_pActionsNeedRow)
        pAction->setEnabled(m_pinned.has_value());
}

void CHistoryDlg::FocusFilter()
{
    m_editFilter.setFocus(Qt::ShortcutFocusReason);
    // With the old text selected, typing replaces it.
    m_editFilter.selectAll();
}

// ---- Sessions ----

void CHistoryDlg::CreateEarlierBar()
{
    m_barEarlier.setFrameShape(QFrame::StyledPanel);
    m_barEarlier.setAutoFillBackground(true);
    // Background and text use the matching pair of tooltip roles from the palette, so the bar
    // stands out and stays readable in a dark theme too.
    m_barEarlier.setBackgroundRole(QPalette::ToolTipBase);
    m_labelEarlier.setForegroundRole(QPalette::ToolTipText);
    m_labelEarlier.setTextFormat(Qt::PlainText);
    m_buttonBackToLive.setText(QStringLiteral("Back to &Live"));
    m_buttonBackToLive.setAutoDefault(false);
    connect(&m_buttonBackToLive, &QPushButton::clicked, this, &CHistoryDlg::BackToLive);
    auto* pLayout = new QHBoxLayout(&m_barEarlier);
    pLayout->setContentsMargins(6, 2, 2, 2);
    pLayout->addWidget(&m_labelEarlier, 1);
    pLayout->addWidget(&m_buttonBackToLive);
    // Stays hidden until OpenSession, through UpdateEarlierBar, finds that the open file is not
    // the live one.
    m_barEarlier.hide();
}

void CHistoryDlg::SetLiveSession(const QString& strPath, std::int64_t nStartUs)
{
    // Both members are set before opening, because OpenSession builds the title and the bar by
    // comparing the opened path with m_strLivePath.
    m_strLivePath = strPath;
    m_nLiveStartUs = nStartUs;
    OpenSession(strPath, nStartUs);
}

bool CHistoryDlg::IsEarlierSession() const
{
    // With no live session the live path is empty, so an open file counts as an earlier one. When
    // nothing is open the answer is false, whatever the paths are.
    return m_model.IsOpen() && m_strOpenPath != m_strLivePath;
}

void CHistoryDlg::BackToLive()
{
    // Goes through OpenSessionOrWarn, which recognises the live path and passes the start time
    // remembered for it.
    if (!m_strLivePath.isEmpty())
        OpenSessionOrWarn(m_strLivePath);
}

void CHistoryDlg::UpdateEarlierBar(std::int64_t nStartUs)
{
    const bool bEarlier = IsEarlierSession();
    m_barEarlier.setVisible(bEarlier);
    if (!bEarlier)
        return;
    // A start of 0 means that the file gave none, and the label then leaves the date out.
    m_labelEarlier.setText(nStartUs == 0 ? QStringLiteral("Earlier session, read only")
                                         : QStringLiteral("Earlier session of %1, read only")
                                               .arg(LocalTime(nStartUs, "yyyy-MM-dd HH:mm")));
    // Without a live session there is nothing to go back to; the bar still says that the file is
    // read only.
    m_buttonBackToLive.setVisible(!m_strLivePath.isEmpty());
}

// Newest first: "2027-01-02 11:44:05  -  1 204 packages  -  3.2 MiB".
void CHistoryDlg::FillRecentMenu()
{
    m_menuRecent.clear();
    const std::vector<SessionFileEntry> files =
        ListSessionFiles(QFile::encodeName(m_strSessionFolder).toStdString());
    // Shows at most kRecentSessions files, or fewer when the folder holds fewer.
    const std::size_t nShown = std::min<std::size_t>(files.size(), kRecentSessions);
    for (std::size_t i = 0; i < nShown; ++i) {
        // Walks the list from its end: with 12 files, i = 0 takes index 11 and i = 9 takes index
        // 2, so the first two are left out.
        const SessionFileEntry& file = files[files.size() - 1 - i];
        const QString strPath = QFile::decodeName(file.path.c_str());
        // A reader of its own for each file, apart from the model's, so that filling the menu does
        // not touch the session being shown.
        SessionReader reader;
        QString strText;
        if (reader.Open(file.path.string())) {
            const std::int64_t nStartUs = reader.StartUs();
            strText = QStringLiteral("%1 - %2 - %3")
                          .arg(nStartUs != 0 ? LocalTime(nStartUs, "yyyy-MM-dd HH:mm:ss")
                                             : QFile::decodeName(file.path.filename().c_str()),
                               Plural(reader.LastSeq(), "package", "packages"), FileSizeText(file.nBytes));
        } else {
            // A file that does not open keeps its place in the list, under its file name; choosing
            // it leads to the warning with the reason.
            strText = QStringLiteral("%1 - cannot be read").arg(QFile::decodeName(file.path.filename().c_str()));
        }
        if (strPath == m_strLivePath)
            strText += QStringLiteral(" (live)");
        // The path is captured by value, because the action is triggered long after this pass of
        // the loop has ended.
        QAction* pAction = m_menuRecent.addAction(strText, this, [this, strPath] { OpenSessionOrWarn(strPath); });
        pAction->setToolTip(strPath);
    }
    // A disabled entry says why the list is empty and where it was looked for.
    if (nShown == 0)
        m_menuRecent.addAction(QStringLiteral("No sessions in %1").arg(m_strSessionFolder))->setEnabled(false);
}

// Switches the whole window to another file and returns the error text, empty on success. The
// steps after Open run on failure too, so that title, bar and counts describe what the model holds
// now and not the previous session.
QString CHistoryDlg::OpenSession(const QString& strPath, std::int64_t nStartUs)
{
    const QString strError = m_model.Open(strPath);
    // Set before UpdateTitle and UpdateEarlierBar, which both ask IsEarlierSession and so compare
    // this path.
    m_strOpenPath = strPath;
    // The pinned row belongs to the session just left; its seq would name a different package in
    // the new file.
    m_pinned.reset();
    // clear() does not emit textEdited, so the error mark has to be removed by the separate call
    // below.
    m_editFilter.clear();
    ClearFilterMark();
    m_nNewWhilePaused = 0;
    m_bFollow = true;
    // A start given by the caller is used as it is; 0 means that the opened file is asked for its
    // own.
    if (nStartUs == 0 && m_model.IsOpen())
        nStartUs = m_model.StartUs();
    UpdateTitle(nStartUs);
    UpdateEarlierBar(nStartUs);
    m_table.setColumnHidden(CHistoryModel::Values, !m_model.HasLayouts());
    UpdateCounts();
    UpdatePaused();
    JumpToNewest();
    return strError;
}

void CHistoryDlg::UpdateTitle(std::int64_t nStartUs)
{
    // The start is also 0 for a file that could not be opened and came without one, so no date is
    // made up for it.
    if (nStartUs == 0) {
        setWindowTitle(QStringLiteral("History"));
        return;
    }
    const QString strStart = LocalTime(nStartUs, "yyyy-MM-dd HH:mm:ss");
    setWindowTitle(IsEarlierSession()
                       ? QStringLiteral("History \u2014 earlier session of %1 (read only)").arg(strStart)
                       : QStringLiteral("History \u2014 session of %1").arg(strStart));
}

// Runs when the model reports that its count has ended. The error is written after UpdateCounts,
// because both use the same label and the later text stays. When the view follows, it moves to the
// end of the rows that are now known.
void CHistoryDlg::OnCounted(const QString& strError)
{
    UpdateCounts();
    if (!strError.isEmpty())
        m_staticCount.setText(strError);
    else if (m_bFollow)
        JumpToNewest();
}

void CHistoryDlg::UpdateCounts()
{
    // Until the count is done the numbers are not known, so neither label may show one.
    if (m_model.IsCounting()) {
        m_staticCount.setText(QStringLiteral("Counting..."));
        m_staticNotKept.setVisible(false);
        return;
    }
    const std::int64_t nKept = m_model.KeptCount();
    const std::int64_t nShown = m_model.rowCount();
    // The first number is what the filter lets through, the second what the session keeps: "12 of
    // 300 packages". The noun follows the second number, so one kept package reads "0 of 1
    // package" when filtered out.
    m_staticCount.setText(QStringLiteral("%1 of %2").arg(nShown).arg(Plural(nKept, "package", "packages")));
    const std::int64_t nNotKept = m_model.NotKept();
    m_staticNotKept.setText(Plural(nNotKept, "package not kept", "packages not kept"));
    m_staticNotKept.setToolTip(QStringLiteral("Received and shown, but the history fell behind"));
    m_staticNotKept.setVisible(nNotKept > 0);
}

// An empty table has nothing to hold still.
void CHistoryDlg::UpdatePaused()
{
    // Being paused needs both a view that no longer follows and rows to look at; the label and the
    // jump button appear and go together.
    const bool bPaused = !m_bFollow && m_model.rowCount() > 0;
    m_staticPaused.setText(bPaused ? QStringLiteral("Paused: %1 new").arg(m_nNewWhilePaused) : QString());
    m_buttonJump.setVisible(bPaused);
}

void CHistoryDlg::SetTroubleSource(std::function<QString()> source)
{
    m_troubleSource = std::move(source);
    // Asked once now so that a trouble already there shows without waiting for the next tick.
    // Refresh calls the source again on each tick, so it has to stay callable and be quick.
    UpdateTrouble();
}

QString CHistoryDlg::TroubleLine(const QString& strReason, bool bDeleted)
{
    // Deletion is tested first, so it wins when a write error is reported as well. An empty result
    // means no trouble, which is what makes UpdateTrouble hide the label.
    if (bDeleted)
        return QStringLiteral("The session file was deleted; the rest of this session is kept in no file");
    if (strReason.isEmpty())
        return {};
    return QStringLiteral("The session file cannot be written: %1; packages are lost until it can")
        .arg(strReason);
}

void CHistoryDlg::UpdateTrouble()
{
    // The trouble is the live session's; an earlier one opened read only has none.
    const QString strLine = m_troubleSource && !IsEarlierSession() ? m_troubleSource() : QString();
    m_staticTrouble.setText(strLine);
    m_staticTrouble.setVisible(!strLine.isEmpty());
}

// The periodic step: the model takes in new packages, then the view either follows them or counts
// them as new while paused.
void CHistoryDlg::Refresh()
{
    const int nNew = m_model.Refresh();
    // Layouts can appear or go while a session is running, so the Values column is checked on each
    // tick and not just on opening.
    m_table.setColumnHidden(CHistoryModel::Values, !m_model.HasLayouts());
    // Updated before the early return below, because the packages not kept and the trouble line
    // can change without a new row.
    UpdateCounts();
    UpdateTrouble();
    if (nNew == 0)
        return;
    if (m_bFollow) {
        // Makes OnScrolled ignore the moves caused by scrollToBottom, which it would otherwise
        // take for the user's.
        m_bScrollingToBottom = true;
        m_table.scrollToBottom();
        m_bScrollingToBottom = false;
    } else {
        // Adds up over the ticks: 3 new rows and then 2 more read "Paused: 5 new", until following
        // starts again.
        m_nNewWhilePaused += nNew;
        UpdatePaused();
    }
}

// Scrolled up by the user: still. Scrolled back to the bottom: follows again.
void CHistoryDlg::OnScrolled()
{
    if (m_bScrollingToBottom)
        return;
    QScrollBar* pBar = m_table.verticalScrollBar();
    // When the rows fit in the view, value and maximum are both 0, which counts as being at the
    // bottom.
    const bool bAtBottom = pBar->value() >= pBar->maximum();
    // A selected row means that the user is looking at something, so reaching the bottom does not
    // start following while there is a selection; the state then stays as it was.
    const bool bSelected = m_table.selectionModel()->hasSelection();
    if (bAtBottom && !bSelected && !m_bFollow) {
        m_bFollow = true;
        m_nNewWhilePaused = 0;
    } else if (!bAtBottom) {
        // Leaving the bottom stops following, with or without a selection. The count of new rows
        // is kept, not reset.
        m_bFollow = false;
    }
    UpdatePaused();
}

void CHistoryDlg::JumpToNewest()
{
    // The selection goes first, since OnScrolled does not resume following while a row is
    // selected.
    m_table.clearSelection();
    m_bFollow = true;
    m_nNewWhilePaused = 0;
    m_bScrollingToBottom = true;
    m_table.scrollToBottom();
    m_bScrollingToBottom = false;
    UpdatePaused();
}

void CHistoryDlg::GoToMoment(std::int64_t nUs)
{
    // Takes in packages that arrived since the last tick, so that a moment just passed can be
    // found.
    Refresh();
    SessionRates rates(m_model.Reader());
    // The time is turned into a seq and the seq into a row. If the filter hides that very package,
    // the next row shown after it is taken; a negative row means there is none, and the view stays
    // where it is.
    const int nRow = m_model.RowAtOrAfterSeq(rates.FirstSeqAt(nUs));
    if (nRow < 0)
        return;
    // Following is switched off first, or the next Refresh with new rows would pull the view back
    // to the bottom.
    m_bFollow = false;
    // Selected before scrolling: if the row lies so near the end that scrollTo reaches the bottom,
    // OnScrolled finds the selection and does not start following again.
    m_table.selectRow(nRow);
    m_table.scrollTo(m_model.index(nRow, 0), QAbstractItemView::PositionAtTop);
    UpdatePaused();
}

void CHistoryDlg::changeEvent(QEvent* pEvent)
{
    QDialog::changeEvent(pEvent);
    // The widths were measured with the old font and style, so they are worked out again,
    // replacing any the user had dragged.
    if (pEvent->type() == QEvent::StyleChange || pEvent->type() == QEvent::FontChange)
        SetColumnWidths();
}

bool CHistoryDlg::eventFilter(QObject* pWatched, QEvent* pEvent)
{
    if (pWatched == m_table.viewport()) {
        // A press on a row holds the table still. The event is not consumed, so it goes on and the
        // table selects the row as usual; a press below the last row changes nothing here.
        if (pEvent->type() == QEvent::MouseButtonPress &&
            m_table.indexAt(static_cast<QMouseEvent*>(pEvent)->position().toPoint()).isValid()) {
            m_bFollow = false;
            UpdatePaused();
        } else if (pEvent->type() == QEvent::ContextMenu) {
            auto* pMenuEvent = static_cast<QContextMenuEvent*>(pEvent);
            // indexAt needs the viewport's coordinates and the menu the screen's. Beside the rows
            // the index is invalid and its row is -1.
            ShowContextMenu(pMenuEvent->globalPos(), m_table.indexAt(pMenuEvent->pos()).row());
            // Consumed, so that the table does not handle the same request again.
            return true;
        }
    }
    return QDialog::eventFilter(pWatched, pEvent);
}

// ---- Filter ----

bool CHistoryDlg::ApplyFilter()
{
    SessionFilter filter;
    FilterError error;
    // The parser gets the fields of the open session's layouts, so whether a text is valid can
    // depend on the session. On a parse error the model is not touched and goes on showing its
    // previous rows.
    if (!ParseSessionFilter(m_editFilter.text().toStdString(), filter, error,
                            m_model.Reader().Layouts().Fields())) {
        // Byte offsets in UTF-8; the terms that can be wrong are ASCII in practice.
        const QByteArray utf8 = m_editFilter.text().toUtf8();
        // The line edit counts UTF-16 units, so the bytes before the error are decoded and
        // measured. In "tag=é type=z" the é takes two bytes: byte 7, where "type" begins, becomes
        // position 6.
        const qsizetype nBegin = QString::fromUtf8(utf8.left(static_cast<qsizetype>(error.nBegin))).size();
        const qsizetype nLength = QString::fromUtf8(utf8.mid(static_cast<qsizetype>(error.nBegin),
                                                             static_cast<qsizetype>(error.nLength))).size();
        MarkFilterError(static_cast<std::size_t>(nBegin), static_cast<std::size_t>(nLength),
                        QString::fromStdString(error.reason));
        return false;
    }
    ClearFilterMark();
    const QString strError = m_model.SetFilter(filter);
    if (!strError.isEmpty()) {
        // An error from the model has no position, so the whole text is underlined.
        MarkFilterError(0, static_cast<std::size_t>(m_editFilter.text().size()), strError);
        return false;
    }
    // The rows have changed, so an old selection or pause no longer fits; the view starts again at
    // the newest row.
    JumpToNewest();
    UpdateCounts();
    return true;
}

void CHistoryDlg::SetFilterText(const QString& strText)
{
    // Only puts the text in the box; the rows change when ApplyFilter is called. setText does not
    // emit textEdited, hence the explicit call to remove the mark.
    m_editFilter.setText(strText);
    ClearFilterMark();
}

// A line edit has no formats of its own; an input-method event is what underlines a part.
void CHistoryDlg::MarkFilterError(std::size_t nBegin, std::size_t nLength, const QString& strReason)
{
    QTextCharFormat format;
    format.setUnderlineStyle(QTextCharFormat::WaveUnderline);
    format.setUnderlineColor(Qt::red);
    // The attribute's start counts from the cursor, not from the beginning of the text: an error
    // at 4 with the cursor at 10 gives -6.
    const int nStart = static_cast<int>(nBegin) - m_editFilter.cursorPosition();
    QList<QInputMethodEvent::Attribute> attributes;
    attributes << QInputMethodEvent::Attribute(QInputMethodEvent::TextFormat, nStart,
                                               static_cast<int>(nLength), format);
    // The event carries no text of its own, just the format, so the filter the user typed is left
    // unchanged.
    QInputMethodEvent event(QString(), attributes);
    QCoreApplication::sendEvent(&m_editFilter, &event);
    m_editFilter.setToolTip(strReason);
    // Remembers that a mark is set; ClearFilterMark looks at this property to decide whether there
    // is anything to remove.
    m_editFilter.setProperty("filterError", strReason);
}

void CHistoryDlg::ClearFilterMark()
{
    // This runs on each edit by the user; without a mark it returns before sending an input method
    // event that could disturb text being composed.
    if (m_editFilter.property("filterError").toString().isEmpty())
        return;
    // An event without attributes replaces the earlier formats, which takes the underline away.
    QInputMethodEvent event(QString(), {});
    QCoreApplication::sendEvent(&m_editFilter, &event);
    m_editFilter.setToolTip(QString());
    m_editFilter.setProperty("filterError", QString());
}

void CHistoryDlg::FilterOn(CHistoryModel::Column column)
{
    // The term is built from the pinned copy, so it holds what the user picked even if the table
    // has moved on since.
    if (!m_pinned)
        return;
    const HistoryRow& row = *m_pinned;
    QString strTerm;
    if (column == CHistoryModel::Sender)
        strTerm = QStringLiteral("sender=") + QString::fromStdString(row.sender);
    else if (column == CHistoryModel::Connection)
        strTerm = QStringLiteral("connection=%1").arg(row.nConnection);
    else if (column == CHistoryModel::Tag)
        strTerm = QStringLiteral("tag=") + QuotedValue(CHistoryModel::CellText(row, CHistoryModel::Tag));
    else
        strTerm = QStringLiteral("type=%1").arg(row.Header().type);
    const QString strText = m_editFilter.text().trimmed();
    // The term is added to what is already in the box, applied or not: "type=3" and a pinned
    // connection 7 give "type=3 connection=7".
    SetFilterText(strText.isEmpty() ? strTerm : strText + u' ' + strTerm);
    ApplyFilter();
}

void CHistoryDlg::SetConnectionTint(bool bOn)
{
    m_pTint->SetOn(bOn);
    // Keeps the menu's check mark right when this is called from code. setChecked emits toggled
    // and not triggered, so it does not call this method again.
    m_pActionTint->setChecked(bOn);
    // No model data has changed, so the view would not repaint by itself.
    m_table.viewport()->update();
}

// ---- Row commands ----

void CHistoryDlg::PinRow(int nRow)
{
    // The row is copied instead of being remembered by number or pointer: the refresh timer runs
    // on while a menu is open, and the command must still act on the row that was picked. A row
    // the model does not have clears the pin.
    const HistoryRow* pRow = m_model.Row(nRow);
    if (pRow != nullptr)
        m_pinned = *pRow;
    else
        m_pinned.reset();
}

void CHistoryDlg::ShowContextMenu(const QPoint& posGlobal, int nRow)
{
    // Pinning comes first, because both the enabling and the transfer lookup below read m_pinned.
    PinRow(nRow);
    EnableRowActions();
    m_pActionSaveTransfer->setEnabled(PinnedTransfer().has_value());
    // popup returns at once; the chosen command runs later and finds its row through the pin.
    m_menuContext.popup(posGlobal);
}

// Builds one line of tab-separated cells in column order, for pasting into a spreadsheet.
QString CHistoryDlg::RowLine(const HistoryRow& row)
{
    QStringList cells;
    for (int nColumn = 0; nColumn < CHistoryModel::ColumnCount; ++nColumn) {
        // A row without layouts has no values, so its line is one cell shorter.
        if (nColumn == CHistoryModel::Values && row.layouts == nullptr)
            continue;
        QString text = CHistoryModel::CellText(row, nColumn);
        for (QChar& ch : text) {
            // A tab or line break within a cell would split it when pasted, so it becomes a space:
            // "a", tab, "b" is copied as "a b".
            if (ch == u'\t' || ch == u'\r' || ch == u'\n')
                ch = u' ';
        }
        cells << text;
    }
    return cells.join(u'\t');
}

void CHistoryDlg::CopyRow()
{
    if (m_pinned)
        QGuiApplication::clipboard()->setText(RowLine(*m_pinned));
}

void CHistoryDlg::CopyDataAsHex()
{
    if (m_pinned)
        QGuiApplication::clipboard()->setText(DataAsHex(m_pinned->Record()));
}

void CHistoryDlg::CopyDataAsText()
{
    if (m_pinned)
        QGuiApplication::clipboard()->setText(DataAsText(m_pinned->Record()));
}

void CHistoryDlg::ShowDetails()
{
    // Shown without waiting for it to close, so several packages can be compared side by side.
    // This dialog is the parent and deletes those still there when it goes.
    if (m_pinned)
        (new CPackageDetailsDlg(m_pinned->Record(), this, m_pinned->layouts))->show();
}

// Written as read, a page at a time: a session may be far larger than memory.
QString CHistoryDlg::SaveRows(const QString& strPath)
{
    // The name's ending alone decides the format: ".jsonl" in upper or lower case gives JSON
    // lines, anything else CSV.
    const bool bJson = strPath.endsWith(QStringLiteral(".jsonl"), Qt::CaseInsensitive);
    std::FILE* pFile = std::fopen(QFile::encodeName(strPath).constData(), "wb");
    // errno is taken at once, before a later call can change it.
    int nError = pFile == nullptr ? errno : 0;
    std::int64_t nWritten = 0;
    if (pFile != nullptr) {
        // Settled once for the whole file, so that the CSV heading and the lines below it agree on
        // having the values columns.
        const bool bValues = m_model.HasLayouts();
        if (!bJson)
            std::fputs(("Seq," + CsvHeadingLine(bValues)).c_str(), pFile);
        // Goes through the model's rows, so the current filter decides what is written. A row that
        // cannot be fetched is left out and not counted in the message.
        for (int nRow = 0; nRow < m_model.rowCount(); ++nRow) {
            const HistoryRow* pRow = m_model.Row(nRow);
            if (pRow == nullptr)
                continue;
            // A package from before the layouts, or after they were dropped, has no values.
            static const PackageLayouts kNone;
            // Three cases: the row's own layouts; an empty set when the row has none but the
            // session does, so that the columns still line up; or null when the session has none.
            const PackageLayouts* pLayouts = pRow->layouts != nullptr ? pRow->layouts.get() : bValues ? &kNone : nullptr;
            // The seq first, as the window's first column; the row's object is never empty.
            const std::string strSeq = std::to_string(pRow->nSeq);
            // For JSON the record's opening brace is cut off and the seq put in front: {"a":1}
            // with seq 5 becomes {"seq":5,"a":1}. This is why the record's object must not be
            // empty, or a comma would be left before the closing brace.
            const std::string line = bJson ? "{\"seq\":" + strSeq + "," + JsonRecordLine(pRow->Record(), pLayouts).substr(1) + "\n"
                                           : strSeq + "," + CsvRecordLine(pRow->Record(), pLayouts);
            std::fwrite(line.data(), 1, line.size(), pFile);
            ++nWritten;
        }
        // The stream's error flag stays set once a write has failed, so one check after the loop
        // covers all the writes. EIO stands in when errno holds no reason.
        if (std::ferror(pFile) != 0)
            nError = errno != 0 ? errno : EIO;
        // Closing writes out what is still buffered, so a full disk may show up just here. An
        // error found earlier is kept, as it is nearer to the cause.
        if (std::fclose(pFile) != 0 && nError == 0)
            nError = errno;
    }
    if (nError == 0) {
        m_staticMessage.setText(QStringLiteral("Wrote %1 to %2")
                                    .arg(Plural(nWritten, "row", "rows"), QFileInfo(strPath).fileName()));
        return {};
    }
    // Removes the message of an earlier successful save, which would contradict the error.
    m_staticMessage.clear();
    return QStringLiteral("%1 could not be written: %2")
        .arg(strPath, QString::fromLocal8Bit(std::strerror(nError)));
}

void CHistoryDlg::SaveRowsAs()
{
    QFileDialog dlgFile(this, QStringLiteral("Save Rows As"), QString(),
                        QStringLiteral("CSV files (*.csv);;JSON lines (*.jsonl);;All files (*)"));
    dlgFile.setAcceptMode(QFileDialog::AcceptSave);
    // SaveRows goes by the name's ending, so choosing another file type has to change the suffix
    // added to a name typed without one.
    connect(&dlgFile, &QFileDialog::filterSelected, &dlgFile, [&dlgFile](const QString& strFilter) {
        dlgFile.setDefaultSuffix(strFilter.contains(QStringLiteral("jsonl")) ? QStringLiteral("jsonl")
                                                                             : QStringLiteral("csv"));
    });
    // filterSelected comes when the user picks a filter, so the suffix for the one shown first is
    // set by hand.
    dlgFile.setDefaultSuffix(QStringLiteral("csv"));
    dlgFile.selectFile(ProposedFileName(QDateTime::currentDateTime(), QStringLiteral("csv"),
                                        QStringLiteral("tolvane-history")));
    if (dlgFile.exec() != QDialog::Accepted || dlgFile.selectedFiles().isEmpty())
        return;
    const QString strError = SaveRows(dlgFile.selectedFiles().constFirst());
    if (!strError.isEmpty())
        QMessageBox::warning(this, QStringLiteral("Save Rows As"), strError);
}

// Looks up the transfer of the pinned package. No result means no pin, no open session, no
// transfer found, or one that is incomplete; the tests run in that order, so the reader is asked
// only with a pin and an open session.
std::optional<HistoryTransfer> CHistoryDlg::PinnedTransfer()
{
    HistoryTransfer transfer;
    if (!m_pinned || !m_model.IsOpen() || !m_model.Reader().TransferOf(m_pinned->nSeq, transfer) ||
        !transfer.bComplete)
        return std::nullopt;
    return transfer;
}

// A transfer with a package that kept only its first 1000 data bytes is written to a name
// ending ".cut", so that the file says it is not the whole.
QString CHistoryDlg::SaveTransferData(const QString& strPath, QString* pWrittenPath)
{
    // Looked up here again and not taken from the menu's state, as the session may have changed
    // since the menu was opened.
    const std::optional<HistoryTransfer> transfer = PinnedTransfer();
    if (!transfer)
        return QStringLiteral("the package belongs to no complete transfer");
    std::vector<unsigned char> data;
    bool bCut = false;
    if (!m_model.Reader().TransferData(m_pinned->nSeq, *transfer, data, bCut))
        return QString::fromLocal8Bit(m_model.Reader().LastError().c_str());
    QString strWritten = strPath;
    // "pump.bin" becomes "pump.bin.cut", while a name already ending in ".cut" stays as it is.
    if (bCut && !strWritten.endsWith(QStringLiteral(".cut")))
        strWritten += QStringLiteral(".cut");
    // Filled in before the file is opened, so the caller learns the name tried even when the
    // writing fails.
    if (pWrittenPath != nullptr)
        *pWrittenPath = strWritten;
    QFile file(strWritten);
    // A short write counts as a failure, and the flush brings out errors that buffering would
    // otherwise hold back until the file is closed.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size())) !=
            static_cast<qint64>(data.size()) ||
        !file.flush())
        return QStringLiteral("%1 could not be written: %2").arg(strWritten, file.errorString());
    return {};
}

// The reader reports a cut while it reads the data, so the whole transfer is read here and then
// dropped. It is false as well when there is no complete transfer or the reading fails.
bool CHistoryDlg::PinnedTransferIsCut()
{
    const std::optional<HistoryTransfer> transfer = PinnedTransfer();
    std::vector<unsigned char> data;
    bool bCut = false;
    return transfer && m_model.Reader().TransferData(m_pinned->nSeq, *transfer, data, bCut) && bCut;
}

void CHistoryDlg::SaveTransferDataAs()
{
    // Has to be known before the name is asked for, because the title, the file type and the
    // suffix depend on it.
    const bool bCut = PinnedTransferIsCut();
    const QString strTitle =
        bCut ? QStringLiteral("Save Transfer Data As (cut: packages kept only their first 1000 "
                              "data bytes; the name ends .cut)")
             : QStringLiteral("Save Transfer Data As");
    // For a cut transfer the dialog proposes ".cut" itself, so that the name the user agrees to is
    // normally the one SaveTransferData writes.
    const QString strPath =
        bCut ? AskSaveFileName(this, strTitle, QStringLiteral("Cut data files (*.cut)"), QStringLiteral("cut"))
             : AskSaveFileName(this, strTitle, QStringLiteral("Data files (*.bin)"), QStringLiteral("bin"));
    // An empty name means that the user cancelled.
    if (strPath.isEmpty())
        return;
    const QString strError = SaveTransferData(strPath);
    if (!strError.isEmpty())
        QMessageBox::warning(this, QStringLiteral("Save Transfer Data As"), strError);
}

// Starts in the sessions folder, which sits in a hidden folder the dialog would not show.
void CHistoryDlg::OpenSessionFile()
{
    const QString strPath = QFileDialog::getOpenFileName(
        this, QStringLiteral("Open Session"), m_strSessionFolder,
        QStringLiteral("Session files (*.sqlite);;All files (*)"));
    if (!strPath.isEmpty())
        OpenSessionOrWarn(strPath);
}

void CHistoryDlg::OpenSessionOrWarn(const QString& strPath)
{
    // The live session's start time is known and handed over; for another file 0 makes OpenSession
    // read it from the file. By the time the warning shows, the window has already switched to the
    // new path.
    const QString strError = OpenSession(strPath, strPath == m_strLivePath ? m_nLiveStartUs : 0);
    if (!strError.isEmpty())
        QMessageBox::warning(this, QStringLiteral("Open Session"),
                             QStringLiteral("%1 could not be opened: %2").arg(strPath, strError));
}
