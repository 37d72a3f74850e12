// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/ResponsesDlg.h"

#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QScrollBar>
#include <QVBoxLayout>

#include <memory>

#include "protocol/ResponseRules.h"
#include "ui/RulesInEffect.h"

// Shows the response rules in effect and lets the user load a file, read it again or go back to
// the default. The rules live in the CRulesInEffect passed in, which must outlive the dialog; a
// null rules pointer there means the default. Load and UseDefault both set the new state first,
// then redraw through ShowRules, then emit RulesChanged. While the dialog is visible, a timer
// refreshes how often each rule has answered.
CResponsesDlg::CResponsesDlg(CRulesInEffect& rules, QWidget* pParent)
    : QDialog(pParent), m_rules(rules), m_buttonLoad(QStringLiteral("&Load...")),
      m_buttonDefault(QStringLiteral("Use &Default")), m_buttonReload(QStringLiteral("&Reload")), m_buttonClose(QStringLiteral("Close"))
{
    setWindowTitle(QStringLiteral("Responses"));
    m_labelSource.setWordWrap(true);
    // The label shows a file path, which must not be read as markup if it holds characters such as
    // "<".
    m_labelSource.setTextFormat(Qt::PlainText);
    m_textRules.setReadOnly(true);
    m_textRules.setLineWrapMode(QPlainTextEdit::NoWrap);
    m_textRules.setAccessibleName(QStringLiteral("Response rules"));
    m_buttonReload.setToolTip(QStringLiteral("Read the rules' file again"));
    auto* pButtons = new QHBoxLayout;
    // The layouts make these widgets children of the dialog, but they are members: they are
    // destroyed before QWidget deletes its children, and so are not deleted twice.
    pButtons->addWidget(&m_buttonLoad);
    pButtons->addWidget(&m_buttonReload);
    pButtons->addWidget(&m_buttonDefault);
    pButtons->addStretch();
    pButtons->addWidget(&m_buttonClose);
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addWidget(&m_labelSource);
    pLayout->addWidget(&m_textRules);
    pLayout->addLayout(pButtons);
    resize(560, 300);
    connect(&m_buttonLoad, &QPushButton::clicked, this, &CResponsesDlg::OnLoad);
    connect(&m_buttonDefault, &QPushButton::clicked, this, &CResponsesDlg::UseDefault);
    connect(&m_buttonReload, &QPushButton::clicked, this, [this] {
        const QString strError = Reload();
        if (!strError.isEmpty())
            QMessageBox::warning(this, QStringLiteral("Responses"), strError);
    });
    connect(&m_buttonClose, &QPushButton::clicked, this, &QDialog::close);
    m_timerCounts.setInterval(1000);
    connect(&m_timerCounts, &QTimer::timeout, this, [this] {
        // ShowRuleLines dereferences the rules, and the default has neither rules nor counts.
        if (m_rules.Rules() != nullptr)
            ShowRuleLines();
    });
    ShowRules();
}

void CResponsesDlg::showEvent(QShowEvent* pEvent)
{
    QDialog::showEvent(pEvent);
    m_timerCounts.start();
}

void CResponsesDlg::hideEvent(QHideEvent* pEvent)
{
    // A hidden dialog does no counting work; showEvent starts the timer again.
    m_timerCounts.stop();
    QDialog::hideEvent(pEvent);
}

void CResponsesDlg::ShowRuleLines()
{
    // The caller must have checked that rules are loaded.
    const ResponseRules& rules = *m_rules.Rules();
    QStringList lines = QString::fromStdString(DescribeRules(rules)).split(u'\n', Qt::SkipEmptyParts);
    // Line i of the description is taken to belong to rule i. The loop ends at the shorter of the
    // two, so lines beyond the last rule stay without a count.
    for (int i = 0; i < lines.size() && static_cast<std::size_t>(i) < rules.Rules().size(); ++i) {
        const std::uint64_t nMatched = rules.Matched(static_cast<std::size_t>(i));
        lines[i] += nMatched == 1 ? QStringLiteral("  (answered once)")
                                  : QStringLiteral("  (answered %1 times)").arg(nMatched);
    }
    const QString strText = lines.join(u'\n') + u'\n';
    // Setting the text drops the user's selection and scroll position, so it is left alone while
    // no count has changed.
    if (strText == m_textRules.toPlainText())
        return;
    // setPlainText scrolls back to the top; the old position is put back afterwards.
    const int nScroll = m_textRules.verticalScrollBar()->value();
    m_textRules.setPlainText(strText);
    m_textRules.verticalScrollBar()->setValue(nScroll);
}

QString CResponsesDlg::Load(const QString& strPath)
{
    auto pRules = std::make_shared<ResponseRules>();
    std::string error;
    // The file is read into a new object, so if it fails the rules in effect stay as they were and
    // the caller gets the reason.
    if (!pRules->Load(QFile::encodeName(strPath).toStdString(), error))
        return QString::fromStdString(error);
    m_rules.Set(std::move(pRules), strPath);
    ShowRules();
    emit RulesChanged();
    // An empty string means success, for Reload as well.
    return {};
}

QString CResponsesDlg::Reload()
{
    // A copy, because Load replaces the path held in m_rules. Under the default the path is empty,
    // and there is nothing to read and no error.
    const QString strPath = m_rules.Path();
    return strPath.isEmpty() ? QString() : Load(strPath);
}

void CResponsesDlg::UseDefault()
{
    // The path is cleared along with the rules, or Reload would bring the old file back.
    m_rules.Set(nullptr, {});
    ShowRules();
    emit RulesChanged();
}

// The check box still turns answering on and off; this only says what the answers are.
void CResponsesDlg::ShowRules()
{
    if (m_rules.Rules() == nullptr) {
        m_labelSource.setText(QStringLiteral("The default: every package is answered with "
                                             "10 zero bytes while the check box is ticked."));
        m_textRules.setPlainText(QStringLiteral("every package -> 10 zero bytes"));
    } else {
        m_labelSource.setText(QStringLiteral("Rules from %1, while the check box is ticked; "
                                             "the first that matches answers:")
                                  .arg(m_rules.Path()));
        ShowRuleLines();
    }
    // Both buttons make sense only with a file loaded, so each change of rules has to pass through
    // here.
    m_buttonDefault.setEnabled(m_rules.Rules() != nullptr);
    m_buttonReload.setEnabled(m_rules.Rules() != nullptr);
}

void CResponsesDlg::OnLoad()
{
    const QString strPath = QFileDialog::getOpenFileName(
        this, QStringLiteral("Load Response Rules"), m_rules.Path(),
        QStringLiteral("Rules (*.json);;All files (*)"));
    // An empty path means the user cancelled, and the rules stay.
    if (strPath.isEmpty())
        return;
    const QString strError = Load(strPath);
    if (!strError.isEmpty())
        QMessageBox::warning(this, QStringLiteral("Responses"), strError);
}
