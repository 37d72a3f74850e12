// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/CommandLine.h"
#include "console/ConsoleMode.h"
#include "app/TolvaneApp.h"

#if defined(__SANITIZE_THREAD__)
// Qt paints and loads on its own pool threads and hands the work over with synchronisation
// that ThreadSanitizer cannot see in the uninstrumented Qt libraries; the memory calls made
// inside them are left out of its reports, as in the window tests. Our own code stays checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Core.so.6\n";
}
#endif

int main(int argc, char* argv[])
{
    const CommandLine cmd = ParseCommandLine(argc, argv);
    if (cmd.bConsole)
        return RunConsole(cmd.options);
    RemoveSessionOption(argc, argv);
    return theApp.Run(argc, argv, cmd);
}
