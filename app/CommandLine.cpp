#include "CommandLine.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ListenSocket.h"

namespace {

constexpr const char* kHelpText =
    "Usage: tolvane [--record FILE]\n"
    "       tolvane --console [--port N] [--response] [--record FILE]\n"
    "       tolvane --help | --version\n"
    "\n"
    "A TCP server that shows every package its clients send as one table row.\n"
    "Without options it opens its window; port and responses are set there.\n"
    "\n"
    "  --console     Run without a window: start the server at once and print each\n"
    "                package row on standard output as one line of eight cells\n"
    "                separated by tabs (UTF-8; inside a cell a backslash, tab, line\n"
    "                feed and carriage return are written as \\\\, \\t, \\n and \\r, other\n"
    "                control characters as \\xNN). Status and interval texts go to\n"
    "                standard error. Ctrl+C or SIGTERM stops the server as the stop\n"
    "                button does. Exit code 0 after a stop, 1 when the server cannot\n"
    "                start or standard output is closed.\n"
    "  --port N      With --console: listen on TCP port N (default 502). N is read as\n"
    "                the window's port field reads it: its low 16 bits are the port,\n"
    "                and a text that is not a number means 0, a port the system picks.\n"
    "  --response    With --console: answer each package with 10 zero bytes.\n"
    "  --record FILE Record every connection's traffic, as it came and went, to the\n"
    "                pcap file FILE (created or truncated). The window records from its\n"
    "                start, over every server run, until it closes or the recording is\n"
    "                stopped from its menu. A file that cannot be opened ends the start\n"
    "                with exit code 1.\n"
    "  --help        Show this help and exit.\n"
    "  --version     Show the version and exit.\n"
    "\n"
    "Socket errors are appended to Error.log in the current directory.\n"
    "A bad option ends the program with exit code 2.\n";

[[noreturn]] void UsageError(const std::string& message)
{
    std::fprintf(stderr, "tolvane: %s\nTry 'tolvane --help' for more information.\n",
                 message.c_str());
    std::exit(2);
}

// The port is read with the dialog's own reading of its port field.
int ReadPortOption(std::string_view value)
{
    std::wstring text;
    for (unsigned char c : value)
        text.push_back(static_cast<wchar_t>(c));
    return ReadPortNumber(text);
}

// The value of an option given as "--name VALUE" or "--name=VALUE".
std::string_view OptionValue(std::string_view arg, std::string_view name, int argc,
                             char* argv[], int& i)
{
    if (arg.size() > name.size())
        return arg.substr(name.size() + 1);
    if (i + 1 >= argc || std::string_view(argv[i + 1]).starts_with("--"))
        UsageError("option " + std::string(name) + " needs a value");
    return argv[++i];
}

}  // namespace

CommandLine ParseCommandLine(int argc, char* argv[])
{
    CommandLine cmd;
    bool bConsoleOption = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelpText, stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("tolvane %s\n", TOLVANE_VERSION);
            std::exit(0);
        } else if (arg == "--console") {
            cmd.bConsole = true;
        } else if (arg == "--response") {
            cmd.bResponse = bConsoleOption = true;
        } else if (arg == "--port" || arg.starts_with("--port=")) {
            cmd.nPort = ReadPortOption(OptionValue(arg, "--port", argc, argv, i));
            bConsoleOption = true;
        } else if (arg == "--record" || arg.starts_with("--record=")) {
            cmd.strRecordPath = OptionValue(arg, "--record", argc, argv, i);
            if (cmd.strRecordPath.empty())
                UsageError("option --record needs a value");
        } else if (arg.starts_with("-")) {
            UsageError("unknown option '" + std::string(arg) + "'");
        } else {
            UsageError("unexpected argument '" + std::string(arg) + "'");
        }
    }
    if (bConsoleOption && !cmd.bConsole)
        UsageError("--port and --response are used only with --console; the window has its own");
    return cmd;
}
