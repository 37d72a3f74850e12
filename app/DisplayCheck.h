// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QtGlobal>

// The window's start without a display: one line that says so, instead of the toolkit's
// abort. Used before and while the QApplication is made; nothing else of the window is
// touched without a display.

// Whether the environment names a display or a platform for the window to open.
bool DisplayNamed();
// Says that the window needs a display and that --console runs without one.
void ReportNoDisplay();

// While it lives, the toolkit's messages are held back and a fatal one (the platform could
// not be opened) ends the program with ReportNoDisplay and exit code 1. At its end the held
// messages are passed on as they would have been.
class CDisplayOpenGuard {
public:
    CDisplayOpenGuard();
    ~CDisplayOpenGuard();
    CDisplayOpenGuard(const CDisplayOpenGuard&) = delete;
    CDisplayOpenGuard& operator=(const CDisplayOpenGuard&) = delete;

private:
    QtMessageHandler m_previous;
};
