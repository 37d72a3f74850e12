#include "CommandLine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Placeholder until the console mode lands.
CommandLine ParseCommandLine(int argc, char* argv[])
{
    CommandLine cmd;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("tolvane %s\n", TOLVANE_VERSION);
            std::exit(0);
        }
    }
    return cmd;
}
