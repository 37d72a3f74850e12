#include "ui/PackageDetailsDlg.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QVBoxLayout>

#include "ui/RecordTexts.h"

CPackageDetailsDlg::CPackageDetailsDlg(const PackageRecord& record, QWidget* pParent)
    : QDialog(pParent), m_editText(this)
{
    m_record.Assign(record);
    setWindowTitle(QStringLiteral("Package %1").arg(record.nPackageIndex));
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    m_editText.setReadOnly(true);
    m_editText.setLineWrapMode(QPlainTextEdit::NoWrap);
    m_editText.setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_editText.setPlainText(RecordDetailsText(m_record.View()));

    auto* pButtons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(pButtons, &QDialogButtonBox::rejected, this, &QDialog::close);
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addWidget(&m_editText);
    pLayout->addWidget(pButtons);
    // Wide enough for a dump line, tall enough for the header and a few of them.
    const QFontMetrics metrics(m_editText.font());
    resize(metrics.horizontalAdvance(QString(80, u'0')) + 40, metrics.lineSpacing() * 30);
}
