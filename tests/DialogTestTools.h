// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QTest>
#include <QWidget>

#include <cstdint>

#include "platform/Socket.h"
#include "tests/support/FreePort.h"

// Shows the dialog and makes it the active window (asked for, as no window manager may run).
inline bool ShowActive(QWidget& dlg)
{
    dlg.show();
    dlg.activateWindow();
    return QTest::qWaitForWindowActive(&dlg);
}

template <class Pred>
bool WaitUntil(Pred pred, int nTimeoutMs = 10000)
{
    return QTest::qWaitFor(pred, nTimeoutMs);
}

