#include "CommandLine.h"
#include "ConsoleMode.h"
#include "TolvaneApp.h"

int main(int argc, char* argv[])
{
    const CommandLine cmd = ParseCommandLine(argc, argv);
    if (cmd.bConsole)
        return RunConsole(cmd);
    return theApp.Run(argc, argv, cmd.bDisplayOption);
}
