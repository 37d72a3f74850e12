// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/SaveFileDialog.h"

#include <QDateTime>
#include <QFileDialog>

QString ProposedFileName(const QDateTime& time, const QString& strSuffix, const QString& strStem)
{
    return QStringLiteral("%1-%2.%3")
        .arg(strStem, time.toString(QStringLiteral("yyyyMMdd-HHmmss")), strSuffix);
}

QString AskSaveFileName(QWidget* pParent, const QString& strTitle, const QString& strFilter,
                        const QString& strSuffix)
{
    QFileDialog dlgFile(pParent, strTitle, QString(),
                        strFilter + QStringLiteral(";;All files (*)"));
    dlgFile.setAcceptMode(QFileDialog::AcceptSave);
    dlgFile.setDefaultSuffix(strSuffix);
    dlgFile.selectFile(ProposedFileName(QDateTime::currentDateTime(), strSuffix));
    // The dialog adds the default suffix itself, before it asks about overwriting.
    QObject::connect(&dlgFile, &QFileDialog::filterSelected, &dlgFile,
                     [&dlgFile, strFilter, strSuffix](const QString& strChosen) {
                         // Under "All files" the suffix is emptied, so a name typed without one
                         // stays as typed.
                         dlgFile.setDefaultSuffix(strChosen == strFilter ? strSuffix : QString());
                     });
    // Cancelling gives an empty string, which callers must check for.
    if (dlgFile.exec() != QDialog::Accepted || dlgFile.selectedFiles().isEmpty())
        return {};
    return dlgFile.selectedFiles().constFirst();
}
