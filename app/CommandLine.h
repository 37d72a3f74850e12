#pragma once

// Options of the command line.
struct CommandLine {
    bool bConsole = false;
    bool bResponse = false;
    int nPort = 502;
};

// Parses argv; prints help or version and exits 0 for --help and --version, and exits 2 with
// a message for a bad option.
CommandLine ParseCommandLine(int argc, char* argv[]);
