#include "ui/HistoryDlg.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QMessageBox>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "protocol/RowExport.h"
#include "session/SessionRates.h"
#include "ui/PackageDetailsDlg.h"
#include "ui/RecordTexts.h"

namespace {

QString Plural(std::int64_t n, const char* pszOne, const char* pszMany)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? pszOne : pszMany));
}

// A filter value in quotes when it holds a space.
QString QuotedValue(const QString& strValue)
{
    return strValue.contains(u' ') ? u'"' + strValue + u'"' : strValue;
}

}  // namespace

CHistoryDlg::CHistoryDlg(QWidget* pParent)
    : QDialog(pParent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      m_model(this),
      m_menuContext(this)
{
    setModal(false);
    CreateControls();
    BuildContextMenu();
    UpdateTitle(0);
    m_timerRefresh.setInterval(kRefreshMs);
    connect(&m_timerRefresh, &QTimer::timeout, this, &CHistoryDlg::Refresh);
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
    m_editFilter.setPlaceholderText(QStringLiteral("Filter: tag=pump sender=127.0.0.2 data~0A FF current>3 ..."));
    m_editFilter.setClearButtonEnabled(true);
    connect(&m_editFilter, &QLineEdit::returnPressed, this, &CHistoryDlg::ApplyFilter);
    connect(&m_editFilter, &QLineEdit::textEdited, this, [this] { ClearFilterMark(); });
    SetUpTable();
    m_staticPaused.setTextFormat(Qt::PlainText);
    m_buttonJump.setText(QStringLiteral("Jump to Newest"));
    connect(&m_buttonJump, &QPushButton::clicked, this, &CHistoryDlg::JumpToNewest);
    m_buttonJump.setAutoDefault(false);

    auto* pTop = new QHBoxLayout;
    pTop->addWidget(&m_editFilter, 1);
    pTop->addWidget(&m_staticCount);
    pTop->addWidget(&m_staticNotKept);
    auto* pBottom = new QHBoxLayout;
    pBottom->addWidget(&m_staticPaused, 1);
    pBottom->addWidget(&m_buttonJump);
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addLayout(pTop);
    pLayout->addWidget(&m_table, 1);
    pLayout->addLayout(pBottom);
    resize(1000, 500);
    UpdatePaused();
}

void CHistoryDlg::SetUpTable()
{
    m_table.setModel(&m_model);
    m_table.setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table.setSelectionMode(QAbstractItemView::SingleSelection);
    m_table.setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table.setWordWrap(false);
    m_table.verticalHeader()->hide();
    m_table.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table.verticalHeader()->setDefaultSectionSize(m_table.fontMetrics().height() + 4);
    m_table.horizontalHeader()->setStretchLastSection(true);
    m_table.horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    const int nChar = m_table.fontMetrics().horizontalAdvance(u'0');
    const int widths[] = {6, 10, 16, 20, 5, 10, 5, 7, 6};
    for (int nColumn = 0; nColumn < CHistoryModel::Data; ++nColumn)
        m_table.setColumnWidth(nColumn, widths[nColumn] * nChar + 12);
    m_table.viewport()->installEventFilter(this);
    connect(m_table.verticalScrollBar(), &QScrollBar::valueChanged, this, &CHistoryDlg::OnScrolled);
    connect(&m_table, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        PinRow(index.row());
        ShowDetails();
    });
}

void CHistoryDlg::BuildContextMenu()
{
    m_pActionsNeedRow[0] = m_menuContext.addAction(QStringLiteral("Copy Row"), this, &CHistoryDlg::CopyRow);
    m_pActionsNeedRow[1] = m_menuContext.addAction(QStringLiteral("Copy Data as Hex"), this, &CHistoryDlg::CopyDataAsHex);
    m_pActionsNeedRow[2] = m_menuContext.addAction(QStringLiteral("Copy Data as Text"), this, &CHistoryDlg::CopyDataAsText);
    m_pActionsNeedRow[3] = m_menuContext.addAction(QStringLiteral("Details..."), this, &CHistoryDlg::ShowDetails);
    m_menuContext.addSeparator();
    m_pActionsNeedRow[4] = m_menuContext.addAction(QStringLiteral("Filter on This Sender"), this,
                                                   [this] { FilterOn(CHistoryModel::Sender); });
    m_pActionsNeedRow[5] = m_menuContext.addAction(QStringLiteral("Filter on This Tag"), this,
                                                   [this] { FilterOn(CHistoryModel::Tag); });
    m_pActionsNeedRow[6] = m_menuContext.addAction(QStringLiteral("Filter on This Type"), this,
                                                   [this] { FilterOn(CHistoryModel::Type); });
    m_menuContext.addSeparator();
    m_menuContext.addAction(QStringLiteral("Save Rows As..."), this, &CHistoryDlg::SaveRowsAs);
    m_menuContext.addAction(QStringLiteral("Open Session..."), this, &CHistoryDlg::OpenSessionFile);
}

QString CHistoryDlg::OpenSession(const QString& strPath, std::int64_t nStartUs)
{
    const QString strError = m_model.Open(strPath);
    m_pinned.reset();
    m_editFilter.clear();
    ClearFilterMark();
    m_nNewWhilePaused = 0;
    m_bFollow = true;
    UpdateTitle(nStartUs != 0 || !m_model.IsOpen() ? nStartUs : m_model.StartUs());
    UpdateCounts();
    UpdatePaused();
    JumpToNewest();
    return strError;
}

void CHistoryDlg::UpdateTitle(std::int64_t nStartUs)
{
    if (nStartUs == 0) {
        setWindowTitle(QStringLiteral("History"));
        return;
    }
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(nStartUs / 1000);
    setWindowTitle(QStringLiteral("History \u2014 session of %1")
                       .arg(start.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
}

void CHistoryDlg::UpdateCounts()
{
    const std::int64_t nKept = m_model.KeptCount();
    const std::int64_t nShown = m_model.rowCount();
    m_staticCount.setText(QStringLiteral("%1 of %2").arg(nShown).arg(Plural(nKept, "package", "packages")));
    const std::int64_t nNotKept = m_model.NotKept();
    m_staticNotKept.setText(Plural(nNotKept, "package not kept", "packages not kept"));
    m_staticNotKept.setToolTip(QStringLiteral("Received and shown, but the history fell behind"));
    m_staticNotKept.setVisible(nNotKept > 0);
}

void CHistoryDlg::UpdatePaused()
{
    m_staticPaused.setText(m_bFollow ? QString() : QStringLiteral("Paused: %1 new").arg(m_nNewWhilePaused));
    m_buttonJump.setVisible(!m_bFollow);
}

void CHistoryDlg::Refresh()
{
    const int nNew = m_model.Refresh();
    UpdateCounts();
    if (nNew == 0)
        return;
    if (m_bFollow) {
        m_bScrollingToBottom = true;
        m_table.scrollToBottom();
        m_bScrollingToBottom = false;
    } else {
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
    const bool bAtBottom = pBar->value() >= pBar->maximum();
    const bool bSelected = m_table.selectionModel()->hasSelection();
    if (bAtBottom && !bSelected && !m_bFollow) {
        m_bFollow = true;
        m_nNewWhilePaused = 0;
    } else if (!bAtBottom) {
        m_bFollow = false;
    }
    UpdatePaused();
}

void CHistoryDlg::JumpToNewest()
{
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
    Refresh();
    SessionRates rates(m_model.Reader());
    const int nRow = m_model.RowAtOrAfterSeq(rates.FirstSeqAt(nUs));
    if (nRow < 0)
        return;
    m_bFollow = false;
    m_table.selectRow(nRow);
    m_table.scrollTo(m_model.index(nRow, 0), QAbstractItemView::PositionAtTop);
    UpdatePaused();
}

bool CHistoryDlg::eventFilter(QObject* pWatched, QEvent* pEvent)
{
    if (pWatched == m_table.viewport()) {
        if (pEvent->type() == QEvent::MouseButtonPress) {
            m_bFollow = false;
            UpdatePaused();
        } else if (pEvent->type() == QEvent::ContextMenu) {
            auto* pMenuEvent = static_cast<QContextMenuEvent*>(pEvent);
            ShowContextMenu(pMenuEvent->globalPos(), m_table.indexAt(pMenuEvent->pos()).row());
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
    if (!ParseSessionFilter(m_editFilter.text().toStdString(), filter, error)) {
        // Byte offsets in UTF-8; the terms that can be wrong are ASCII in practice.
        const QByteArray utf8 = m_editFilter.text().toUtf8();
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
        MarkFilterError(0, static_cast<std::size_t>(m_editFilter.text().size()), strError);
        return false;
    }
    JumpToNewest();
    UpdateCounts();
    return true;
}

void CHistoryDlg::SetFilterText(const QString& strText)
{
    m_editFilter.setText(strText);
    ClearFilterMark();
}

// A line edit has no formats of its own; an input-method event is what underlines a part.
void CHistoryDlg::MarkFilterError(std::size_t nBegin, std::size_t nLength, const QString& strReason)
{
    QTextCharFormat format;
    format.setUnderlineStyle(QTextCharFormat::WaveUnderline);
    format.setUnderlineColor(Qt::red);
    const int nStart = static_cast<int>(nBegin) - m_editFilter.cursorPosition();
    QList<QInputMethodEvent::Attribute> attributes;
    attributes << QInputMethodEvent::Attribute(QInputMethodEvent::TextFormat, nStart,
                                               static_cast<int>(nLength), format);
    QInputMethodEvent event(QString(), attributes);
    QCoreApplication::sendEvent(&m_editFilter, &event);
    m_editFilter.setToolTip(strReason);
    m_editFilter.setProperty("filterError", strReason);
}

void CHistoryDlg::ClearFilterMark()
{
    if (m_editFilter.property("filterError").toString().isEmpty())
        return;
    QInputMethodEvent event(QString(), {});
    QCoreApplication::sendEvent(&m_editFilter, &event);
    m_editFilter.setToolTip(QString());
    m_editFilter.setProperty("filterError", QString());
}

void CHistoryDlg::FilterOn(CHistoryModel::Column column)
{
    if (!m_pinned)
        return;
    const HistoryRow& row = *m_pinned;
    QString strTerm;
    if (column == CHistoryModel::Sender)
        strTerm = QStringLiteral("sender=") + QString::fromStdString(row.sender);
    else if (column == CHistoryModel::Tag)
        strTerm = QStringLiteral("tag=") + QuotedValue(CHistoryModel::CellText(row, CHistoryModel::Tag));
    else
        strTerm = QStringLiteral("type=%1").arg(row.Header().type);
    const QString strText = m_editFilter.text().trimmed();
    SetFilterText(strText.isEmpty() ? strTerm : strText + u' ' + strTerm);
    ApplyFilter();
}

// ---- Row commands ----

void CHistoryDlg::PinRow(int nRow)
{
    const HistoryRow* pRow = m_model.Row(nRow);
    if (pRow != nullptr)
        m_pinned = *pRow;
    else
        m_pinned.reset();
}

void CHistoryDlg::ShowContextMenu(const QPoint& posGlobal, int nRow)
{
    PinRow(nRow);
    for (QAction* pAction : m_pActionsNeedRow)
        pAction->setEnabled(m_pinned.has_value());
    m_menuContext.popup(posGlobal);
}

QString CHistoryDlg::RowLine(const HistoryRow& row)
{
    QStringList cells;
    for (int nColumn = 0; nColumn < CHistoryModel::ColumnCount; ++nColumn) {
        QString text = CHistoryModel::CellText(row, nColumn);
        for (QChar& ch : text) {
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
    if (m_pinned)
        (new CPackageDetailsDlg(m_pinned->Record(), this))->show();
}

// Written as read, a page at a time: a session may be far larger than memory.
QString CHistoryDlg::SaveRows(const QString& strPath)
{
    const bool bJson = strPath.endsWith(QStringLiteral(".jsonl"), Qt::CaseInsensitive);
    std::FILE* pFile = std::fopen(QFile::encodeName(strPath).constData(), "wb");
    int nError = pFile == nullptr ? errno : 0;
    if (pFile != nullptr) {
        if (!bJson)
            std::fputs(CsvHeadingLine().c_str(), pFile);
        for (int nRow = 0; nRow < m_model.rowCount(); ++nRow) {
            const HistoryRow* pRow = m_model.Row(nRow);
            if (pRow == nullptr)
                continue;
            const std::string line = bJson ? JsonRecordLine(pRow->Record()) + "\n"
                                           : CsvRecordLine(pRow->Record());
            std::fwrite(line.data(), 1, line.size(), pFile);
        }
        if (std::ferror(pFile) != 0)
            nError = errno != 0 ? errno : EIO;
        if (std::fclose(pFile) != 0 && nError == 0)
            nError = errno;
    }
    if (nError == 0)
        return {};
    return QStringLiteral("%1 could not be written: %2")
        .arg(strPath, QString::fromLocal8Bit(std::strerror(nError)));
}

void CHistoryDlg::SaveRowsAs()
{
    QFileDialog dlgFile(this, QStringLiteral("Save Rows As"), QString(),
                        QStringLiteral("CSV files (*.csv);;JSON lines (*.jsonl);;All files (*)"));
    dlgFile.setAcceptMode(QFileDialog::AcceptSave);
    connect(&dlgFile, &QFileDialog::filterSelected, &dlgFile, [&dlgFile](const QString& strFilter) {
        dlgFile.setDefaultSuffix(strFilter.contains(QStringLiteral("jsonl")) ? QStringLiteral("jsonl")
                                                                             : QStringLiteral("csv"));
    });
    dlgFile.setDefaultSuffix(QStringLiteral("csv"));
    if (dlgFile.exec() != QDialog::Accepted || dlgFile.selectedFiles().isEmpty())
        return;
    const QString strError = SaveRows(dlgFile.selectedFiles().constFirst());
    if (!strError.isEmpty())
        QMessageBox::warning(this, QStringLiteral("Save Rows As"), strError);
}

void CHistoryDlg::OpenSessionFile()
{
    const QString strPath = QFileDialog::getOpenFileName(
        this, QStringLiteral("Open Session"), QString(),
        QStringLiteral("Session files (*.sqlite);;All files (*)"));
    if (strPath.isEmpty())
        return;
    const QString strError = OpenSession(strPath);
    if (!strError.isEmpty())
        QMessageBox::warning(this, QStringLiteral("Open Session"),
                             QStringLiteral("%1 could not be opened: %2").arg(strPath, strError));
}
