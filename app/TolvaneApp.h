#pragma once

// The application object: runs the main dialog modally; the program ends when it closes.
class CTolvaneApp {
public:
    // Creates the Qt application for the command line and runs InitInstance.
    int Run(int& argc, char** argv);

    bool InitInstance();
};

extern CTolvaneApp theApp;
