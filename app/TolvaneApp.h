#pragma once

#include <memory>
#include <string>

#include "ui/WindowPresets.h"

class CStopSignals;
class CTolvaneDlg;
class ResponseRules;

// The application object: runs the main dialog modally; the program ends when it closes.
class CTolvaneApp {
public:
    // Creates the Qt application for the command line and runs InitInstance; returns 1 at
    // once, with one line on standard error, when there is no display to open the window on
    // or the capture file cannot be opened, else 0.
    // `bDisplayOption`: the command line names the display or platform itself.
    int Run(int& argc, char** argv, bool bDisplayOption);

    bool InitInstance();

    // The capture file the window records to from its start; "" records nothing.
    std::string m_strRecordPath;
    // Receive workers of every server run; 0: the default.
    int m_nWorkers = 0;
    // The session file; "" for a new one in the sessions folder, unless m_bNoSession.
    std::string m_strSessionPath;
    bool m_bNoSession = false;
    // The rules of --responses and their file; none: the 10 zero bytes.
    std::shared_ptr<const ResponseRules> m_pRules;
    std::string m_strResponsesPath;
    // What the window opens with.
    WindowPresets m_presets;

private:
    bool StartRecording(CTolvaneDlg& dlg) const;
    void StartSession(CTolvaneDlg& dlg) const;

    int m_nExitCode = 0;
    CStopSignals* m_pStopSignals = nullptr;  // while Run runs
};

extern CTolvaneApp theApp;
