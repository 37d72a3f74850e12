// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <string>

#include "console/RunOptions.h"
#include "ui/WindowPresets.h"

struct CommandLine;
class CStopSignals;
class CTolvaneDlg;

// The application object: runs the main dialog modally; the program ends when it closes.
class CTolvaneApp {
public:
    // Creates the Qt application for the command line and runs InitInstance; returns 1 at
    // once, with one line on standard error, when there is no display to open the window on
    // or the capture file cannot be opened, else 0.
    // Runs with the command line's options and presets; `bDisplayOption` of it: the command
    // line names the display or platform itself.
    int Run(int& argc, char** argv, const CommandLine& cmd);

    bool InitInstance();

    // What the window runs with, as the command line gave it.
    RunOptions m_options;
    // What the window opens with.
    WindowPresets m_presets;

private:
    bool StartRecording(CTolvaneDlg& dlg) const;
    void StartSession(CTolvaneDlg& dlg) const;

    int m_nExitCode = 0;
    CStopSignals* m_pStopSignals = nullptr;  // while Run runs
};

extern CTolvaneApp theApp;
