#pragma once

#include <QTest>
#include <QWidget>

#include <cstdint>

#include "platform/Socket.h"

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

// A port that was free a moment ago.
inline std::uint16_t FreePort()
{
    const SOCKET s = CreateTcpSocket();
    BindAnyAddress(s, 0);
    const std::uint16_t port = LocalPort(s);
    CloseSocket(s);
    return port;
}
