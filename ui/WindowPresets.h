// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

// What the command line sets in the window before it is first shown; everything else keeps
// the window's own start-up state.
struct WindowPresets {
    std::string strPort;  // the port field's text; "" keeps the field's own
    std::string strListen;  // --listen as given: fills the Address field; "" shows none
    bool bResponse = false;
    bool bStart = false;  // start the server as soon as the window shows
};
