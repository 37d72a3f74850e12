// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/LayoutsDlg.h"

#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QVBoxLayout>

#include <memory>

#include "protocol/PackageLayouts.h"
#include "ui/LayoutsInEffect.h"

CLayoutsDlg::CLayoutsDlg(CLayoutsInEffect& layouts, QWidget* pParent)
    : QDialog(pParent), m_layouts(layouts), m_buttonLoad(QStringLiteral("&Load...")),
      m_buttonNone(QStringLiteral("Use &None")), m_buttonClose(QStringLiteral("Close"))
{
    setWindowTitle(QStringLiteral("Layouts"));
    m_labelSource.setWordWrap(true);
    m_labelSource.setTextFormat(Qt::PlainText);
    m_textLayouts.setReadOnly(true);
    m_textLayouts.setLineWrapMode(QPlainTextEdit::NoWrap);
    auto* pButtons = new QHBoxLayout;
    pButtons->addWidget(&m_buttonLoad);
    pButtons->addWidget(&m_buttonNone);
    pButtons->addStretch();
    pButtons->addWidget(&m_buttonClose);
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addWidget(&m_labelSource);
    pLayout->addWidget(&m_textLayouts);
    pLayout->addLayout(pButtons);
    resize(560, 300);
    connect(&m_buttonLoad, &QPushButton::clicked, this, &CLayoutsDlg::OnLoad);
    connect(&m_buttonNone, &QPushButton::clicked, this, &CLayoutsDlg::UseNone);
    connect(&m_buttonClose, &QPushButton::clicked, this, &QDialog::close);
    ShowLayouts();
}

QString CLayoutsDlg::Load(const QString& strPath)
{
    auto pLayouts = std::make_shared<PackageLayouts>();
    std::string error;
    if (!pLayouts->Load(QFile::encodeName(strPath).toStdString(), error))
        return QString::fromStdString(error);
    m_layouts.Set(std::move(pLayouts), strPath);
    ShowLayouts();
    return {};
}

void CLayoutsDlg::UseNone()
{
    m_layouts.Set(nullptr, {});
    ShowLayouts();
}

void CLayoutsDlg::ShowLayouts()
{
    if (m_layouts.Layouts() == nullptr) {
        m_labelSource.setText(QStringLiteral("No layouts: the data bytes are shown in hex only."));
        m_textLayouts.setPlainText(QString());
    } else {
        m_labelSource.setText(QStringLiteral("Layouts from %1; the first that matches a package "
                                             "gives its values (Details, History, Save Rows As...):")
                                  .arg(m_layouts.Path()));
        m_textLayouts.setPlainText(QString::fromStdString(DescribeLayouts(*m_layouts.Layouts())));
    }
    m_buttonNone.setEnabled(m_layouts.Layouts() != nullptr);
}

void CLayoutsDlg::OnLoad()
{
    const QString strPath = QFileDialog::getOpenFileName(
        this, QStringLiteral("Load Layouts"), m_layouts.Path(),
        QStringLiteral("Layouts (*.json);;All files (*)"));
    if (strPath.isEmpty())
        return;
    const QString strError = Load(strPath);
    if (!strError.isEmpty())
        QMessageBox::warning(this, QStringLiteral("Layouts"), strError);
}
