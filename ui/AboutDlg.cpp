// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/AboutDlg.h"

#include <QLabel>
#include <QPushButton>

#include "ui/AppIcon.h"
#include "ui/DialogUnits.h"

namespace {

// Builds the fixed-size About box: an icon, two lines of text and an OK button, placed in dialog
// units that are converted to pixels from the dialog's font. Every control is a child of the
// dialog and is deleted with it.
QLabel* AddLabel(QWidget* pParent, const QString& text)
{
    auto* pLabel = new QLabel(text, pParent);
    pLabel->setTextFormat(Qt::PlainText);
    pLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return pLabel;
}

}  // namespace

CAboutDlg::CAboutDlg(QWidget* pParent)
    : QDialog(pParent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint)
{
    setWindowTitle(QStringLiteral("About Tolvane"));
    setModal(true);
    // Must come before the base units are taken: they are measured from this font, and the size
    // and all places follow from them.
    setFont(DialogFont());
    const QSize sizeBase = DialogBaseUnits(font());
    setFixedSize(MapDialogRect(QRect(0, 0, 170, 62), sizeBase).size());

    auto* pIcon = new QLabel(this);
    PlaceInDialogUnits(pIcon, sizeBase, 14, 14, 21, 20);
    pIcon->setPixmap(AppIcon().pixmap(32, 32));
    pIcon->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    PlaceInDialogUnits(AddLabel(this, QStringLiteral("Tolvane, Version 1.0")), sizeBase, 42, 14,
                       114, 8);
    PlaceInDialogUnits(AddLabel(this, QStringLiteral("Copyright (C) 2026")),
                       sizeBase, 42, 26, 114, 8);

    auto* pOk = new QPushButton(QStringLiteral("OK"), this);
    PlaceInDialogUnits(pOk, sizeBase, 113, 41, 50, 14);
    // Enter presses this button, which closes the box through accept.
    pOk->setDefault(true);
    pOk->setFocus();
    connect(pOk, &QPushButton::clicked, this, &QDialog::accept);
}
