#pragma once

#include <string>

// Options of the command line.
struct CommandLine {
    bool bConsole = false;
    bool bResponse = false;
    int nPort = 502;  // as the port field reads it; the port is its low 16 bits
    std::string strRecordPath;  // the capture file; "" records nothing
};

// Parses argv; prints help or version and exits 0 for --help and --version, and exits 2 with
// a message on standard error for an unknown option, a missing value, or --port or --response
// given without --console.
CommandLine ParseCommandLine(int argc, char* argv[]);
