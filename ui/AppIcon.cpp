// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/AppIcon.h"

#include <QIcon>

// Outside any namespace: the macro declares the resource's global registration function.
static void InitIconResource()
{
    // The resource lives in a static library, so its registration must be asked for.
    Q_INIT_RESOURCE(tolvane);
}

QIcon AppIcon()
{
    InitIconResource();
    QIcon icon;
    for (const char* pszSize : {"16", "32", "48"})
        icon.addFile(QStringLiteral(":/tolvane/tolvane-%1.png").arg(QLatin1String(pszSize)));
    return icon;
}
