#include "ConsoleMode.h"

// Placeholder until the console mode lands.
int RunConsole(const CommandLine&)
{
    return 1;
}
