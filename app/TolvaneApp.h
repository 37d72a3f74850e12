#pragma once

#include <string>

class CTolvaneDlg;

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

private:
    bool StartRecording(CTolvaneDlg& dlg) const;

    int m_nExitCode = 0;
};

extern CTolvaneApp theApp;
