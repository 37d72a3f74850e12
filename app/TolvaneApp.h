#pragma once

#include <string>

class CTolvaneDlg;

// The application object: runs the main dialog modally; the program ends when it closes.
class CTolvaneApp {
public:
    // Creates the Qt application for the command line and runs InitInstance; returns the
    // exit code.
    int Run(int& argc, char** argv);

    bool InitInstance();

    // The capture file the window records to from its start; "" records nothing.
    std::string m_strRecordPath;

private:
    bool StartRecording(CTolvaneDlg& dlg) const;

    int m_nExitCode = 0;
};

extern CTolvaneApp theApp;
