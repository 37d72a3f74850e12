#pragma once

// The application object: runs the main dialog modally; the program ends when it closes.
class CTolvaneApp {
public:
    int Run(int& argc, char** argv);
};

extern CTolvaneApp theApp;
