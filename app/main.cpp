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
    theApp.m_strSessionPath = cmd.options.strSessionPath;
    theApp.m_bNoSession = cmd.options.bNoSession;
    theApp.m_pRules = cmd.options.pRules;
    theApp.m_strResponsesPath = cmd.options.strResponsesPath;
    theApp.m_presets = cmd.window;
    RemoveSessionOption(argc, argv);
    return theApp.Run(argc, argv, cmd.bDisplayOption);
}
