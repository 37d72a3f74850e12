// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "console/RunOptions.h"
#include "ui/WindowPresets.h"

// Options of the command line.
struct CommandLine {
    bool bConsole = false;
    // What the front end runs with, handed over whole.
    RunOptions options;
    // What the window opens with.
    WindowPresets window;
    // A window toolkit option that names the display or platform to open.
    bool bDisplayOption = false;
    // --write-dissector OUT: write the dissector for the layouts and exit, no front end.
    std::string strDissectorPath;
};

// Parses argv; prints help or version and exits 0 for --help and --version, and exits 2 with
// a message on standard error for an unknown option, a missing or bad value, or an option
// given to the front end that does not take it. The window toolkit's own options (-style,
// -platform, ...) are accepted for the window and left in argv for the toolkit.
CommandLine ParseCommandLine(int argc, char* argv[]);

// Takes --session FILE out of argv: the window toolkit would read it as its own -session.
void RemoveSessionOption(int& argc, char* argv[]);
