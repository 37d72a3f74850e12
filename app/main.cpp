#include "app/CommandLine.h"
#include "app/ConsoleMode.h"
#include "app/TolvaneApp.h"

int main(int argc, char* argv[])
{
    const CommandLine cmd = ParseCommandLine(argc, argv);
    if (cmd.bConsole)
        return RunConsole(cmd);
    theApp.m_strRecordPath = cmd.strRecordPath;
    return theApp.Run(argc, argv, cmd.bDisplayOption);
}
