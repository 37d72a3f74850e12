#include "app/CommandLine.h"
#include "console/ConsoleMode.h"
#include "app/TolvaneApp.h"

int main(int argc, char* argv[])
{
    const CommandLine cmd = ParseCommandLine(argc, argv);
    if (cmd.bConsole)
        return RunConsole(cmd.options);
    theApp.m_strRecordPath = cmd.options.strRecordPath;
    theApp.m_nWorkers = cmd.options.nWorkers;
    return theApp.Run(argc, argv, cmd.bDisplayOption);
}
