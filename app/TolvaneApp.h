#pragma once

// The application object: runs the main dialog modally; the program ends when it closes.
class CTolvaneApp {
public:
    // Creates the Qt application for the command line and runs InitInstance; returns 1 at
    // once, with one line on standard error, when there is no display to open the window on.
    // `bDisplayOption`: the command line names the display or platform itself.
    int Run(int& argc, char** argv, bool bDisplayOption);

    bool InitInstance();
};

extern CTolvaneApp theApp;
