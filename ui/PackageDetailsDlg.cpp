// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/PackageDetailsDlg.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "protocol/PackageLayouts.h"
#include "ui/RecordTexts.h"

CPackageDetailsDlg::CPackageDetailsDlg(const PackageRecord& record, QWidget* pParent,
                                       const std::shared_ptr<const PackageLayouts>& pLayouts)
    : QDialog(pParent), m_editText(this)
{
    m_record.Assign(record);
    setWindowTitle(RecordDetailsTitle(m_record.View()));
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    m_editText.setReadOnly(true);
    m_editText.setLineWrapMode(QPlainTextEdit::NoWrap);
    m_editText.setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_editText.setPlainText(RecordDetailsText(m_record.View(), pLayouts != nullptr ? pLayouts->Match(m_record.View()) : nullptr));

    auto* pButtons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(pButtons, &QDialogButtonBox::rejected, this, &QDialog::close);
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addWidget(&m_editText);
    pLayout->addWidget(pButtons);
    const QMargins margins = pLayout->contentsMargins();
    const QSize sizeChrome(margins.left() + margins.right(),
                           margins.top() + margins.bottom() + pLayout->spacing() +
                               pButtons->sizeHint().height());
    resize(TextSize() + sizeChrome);
}

// Every line of the text without scrolling, as far as most of the screen allows; a scroll
// bar is allowed for in case it does not.
QSize CPackageDetailsDlg::TextSize() const
{
    const QFontMetrics metrics(m_editText.font());
    const QStringList lines = Text().split(u'\n');
    int nWidth = 0;
    for (const QString& strLine : lines)
        nWidth = std::max(nWidth, metrics.horizontalAdvance(strLine));
    const int nFrame =
        2 * (m_editText.frameWidth() +
             static_cast<int>(std::ceil(m_editText.document()->documentMargin())));
    const int nScrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    // One line more than the text: the edit's layout adds a little below the last line.
    QSize sizeText(nWidth + nFrame + nScrollBar,
                   static_cast<int>(lines.size() + 1) * metrics.lineSpacing() + nFrame);
    if (const QScreen* pScreen = screen())
        sizeText = sizeText.boundedTo(pScreen->availableGeometry().size() * 0.8);
    return sizeText;
}
