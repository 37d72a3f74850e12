#pragma once

#include <string>

#include "app/ConsoleRows.h"

// Options of the command line.
struct CommandLine {
    bool bConsole = false;
    bool bResponse = false;
    int nPort = 502;  // as the port field reads it; the port is its low 16 bits
    std::string strRecordPath;  // the capture file; "" records nothing
    ConsoleFormat format = ConsoleFormat::Tsv;
    // A window toolkit option that names the display or platform to open.
    bool bDisplayOption = false;
};

// Parses argv; prints help or version and exits 0 for --help and --version, and exits 2 with
// a message on standard error for an unknown option, a missing or bad value, or a console
// option given without --console. The window toolkit's own options (-style, -platform, ...)
// are accepted for the window and left in argv for the toolkit.
CommandLine ParseCommandLine(int argc, char* argv[]);
