// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/CommandLine.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/DissectorWriter.h"
#include "protocol/PackageLayouts.h"
#include "platform/AllowList.h"
#include "platform/ListenAddress.h"
#include "protocol/ResponseRules.h"
#include "server/PortNumber.h"
#include "server/ServerThread.h"

#include "TolvaneVersion.h"

namespace {

// Turns the argument vector into a CommandLine holding what the console and the window run with.
// ParseCommandLine walks argv once, matches an argument against kOptions and calls that row's
// reader, which stores the value or ends the process. Toolkit options are stepped over by
// SkipToolkitOption and stay in argv. Checks that involve several options wait until the walk is
// over, so the order they were typed in does not matter. RemoveSessionOption changes argv itself
// and belongs after the parse, which still needs the session path.
constexpr const char* kHelpText =
    "Usage: tolvane [--port N] [--listen ADDR] [--allow LIST] [--response] [--start]\n"
    "               [--record FILE] [--session FILE | --no-session] [--responses FILE]\n"
    "               [--workers N] [--layouts FILE]\n"
    "               [window toolkit options such as -style NAME or -platform NAME]\n"
    "       tolvane --console [--port N] [--listen ADDR] [--allow LIST] [--response]\n"
    "                         [--format tsv|csv|jsonl]\n"
    "                         [--record FILE] [--session FILE] [--responses FILE]\n"
    "                         [--workers N] [--layouts FILE]\n"
    "       tolvane [--layouts FILE] --write-dissector FILE\n"
    "       tolvane --help | --version\n"
    "\n"
    "A TCP server that shows every package its clients send as one table row.\n"
    "Without options it opens its window; port and responses are set there, and the\n"
    "options below preset them.\n"
    "\n"
    "  --console     Run without a window: start the server at once and print each\n"
    "                package row on standard output as one line. Status and interval\n"
    "                texts go to standard error, after \"Listening on 0.0.0.0:PORT\".\n"
    "                Ctrl+C, SIGTERM or SIGHUP stops the server as the stop button\n"
    "                does. Exit code 0 after a stop, 1 when the server cannot start,\n"
    "                standard output is closed, or it is not read for 2 seconds after\n"
    "                a stop (the rows not written are then counted on standard error).\n"
    "  --port N      Listen on TCP port N (default 502; the window puts N into its\n"
    "                port field). N is read as the port field reads it: its low 16\n"
    "                bits are the port, and a text that is not a number means 0, a\n"
    "                port the system picks; the console warns when N is not the port.\n"
    "  --listen ADDR Listen on this address only instead of every IPv4 address: IPv4\n"
    "                (127.0.0.2), IPv6 (::1; :: is every IPv6 address, and IPv4 too\n"
    "                where the system allows), or a name resolved once (localhost).\n"
    "                ADDR:PORT and [IPv6]:PORT give the port too, instead of --port.\n"
    "  --allow LIST  Serve only these peers: addresses and CIDR blocks, comma-separated\n"
    "                (127.0.0.0/8,10.1.2.0/24,fd00::/8). Others are reset at once, shown\n"
    "                as \"Status: Refused ADDR:PORT (not in --allow)\" and logged in\n"
    "                Error.log at most once a second per address.\n"
    "  --response    Answer each package with 10 zero bytes (the window ticks its\n"
    "                check box).\n"
    "  --start       Window only: start the server as soon as the window opens.\n"
    "  --format F    With --console: how rows are printed (UTF-8).\n"
    "                tsv    eight cells separated by tabs (the default); inside a cell\n"
    "                       a backslash, tab, line feed and carriage return are written\n"
    "                       as \\\\, \\t, \\n and \\r, other control characters as \\xNN.\n"
    "                csv    as the window's \"Save Rows As...\" writes: a heading line,\n"
    "                       then the eight cells, the sender and the arrival time.\n"
    "                jsonl  one JSON object per row: index, type, total_length, tag,\n"
    "                       total, current, data_length, data (hex digits), data_kept\n"
    "                       (how many bytes data holds), sender, time, connection,\n"
    "                       connection_package.\n"
    "                The csv lines end with the connection's number (\"Connection\").\n"
    "  --record FILE Record every connection's traffic, as it came and went, to the\n"
    "                pcap file FILE (created or truncated). The window records from its\n"
    "                start, over every server run, until it closes or the recording is\n"
    "                stopped from its menu. A file that cannot be opened ends the start\n"
    "                with exit code 1.\n"
    "  --session FILE Keep every package, connection and run in the SQLite file\n"
    "                FILE (an earlier file of that name is replaced). The window keeps\n"
    "                one by default in $XDG_STATE_HOME/tolvane/sessions (or\n"
    "                ~/.local/state/tolvane/sessions), named by its start time; the\n"
    "                newest 20, at most 2 GiB together, are kept. The console keeps\n"
    "                one only with this option; a file it cannot create ends the\n"
    "                start with exit code 1.\n"
    "  --no-session  The window keeps no session file.\n"
    "  --responses FILE\n"
    "                Answer packages by the rules in the JSON file FILE instead of\n"
    "                with 10 zero bytes (see the README, \"Answering\"). In the console\n"
    "                it turns answering on; in the window the check box still does.\n"
    "                A file that cannot be read or holds a fault ends the start with\n"
    "                one line naming it and exit code 2.\n"
    "  --workers N   Receive the clients' packages on N threads, 1 to 8, each serving\n"
    "                a share of the clients (default: one per core available, at\n"
    "                most 8). Rows keep each client's order and the Index counts\n"
    "                over all clients as with one.\n"
    "  --layouts FILE\n"
    "                Show the values of the data bytes by the layouts in the JSON file\n"
    "                FILE (see the README, \"Values\"): csv rows get a \"Values\" column,\n"
    "                jsonl rows a \"values\" object; the session keeps the layouts, and\n"
    "                the window shows the values in Details and the History. A file that\n"
    "                cannot be read or holds a fault ends the start with one line naming\n"
    "                it and exit code 2.\n"
    "  --write-dissector FILE\n"
    "                Write the Wireshark dissector with the fields of the layouts of\n"
    "                --layouts as tolvane.value.NAME to FILE (a .lua file) and exit (0\n"
    "                when it is written, 1 when it cannot be, 2 for layouts Wireshark\n"
    "                cannot take). It needs no display.\n"
    "  --help        Show this help and exit.\n"
    "  --version     Show the version and exit.\n"
    "\n"
    "The window needs a display; without one, use --console.\n"
    "Socket errors are appended to Error.log in the current directory.\n"
    "A bad option ends the program with exit code 2.\n";

// Ends the process, so a reader that calls it needs no error return, and the code after the call
// may rely on the check.
[[noreturn]] void UsageError(const std::string& message)
{
    std::fprintf(stderr, "tolvane: %s\nTry 'tolvane --help' for more information.\n",
                 message.c_str());
    std::exit(2);
}

void ReadFormat(CommandLine& cmd, std::string_view value)
{
    // Compared exactly: "TSV" and the empty value of "--format=" are refused.
    if (value == "tsv")
        cmd.options.format = ConsoleFormat::Tsv;
    else if (value == "csv")
        cmd.options.format = ConsoleFormat::Csv;
    else if (value == "jsonl")
        cmd.options.format = ConsoleFormat::Jsonl;
    else
        UsageError("--format must be tsv, csv or jsonl, not '" + std::string(value) + "'");
}

void ReadRecordPath(CommandLine& cmd, std::string_view value)
{
    // "--record=" arrives here as an empty text. Stored, it would look like no recording at all,
    // as an empty path is how the application's start tells that none was asked for.
    if (value.empty())
        UsageError("option --record needs a value");
    cmd.options.strRecordPath = value;
}

void ReadWorkers(CommandLine& cmd, std::string_view value)
{
    const std::string strValue(value);
    char* pEnd = nullptr;
    // strtol leaves pEnd at the first character it did not take, so "4x" stops at 'x' and "abc" at
    // its start, and both are refused. A number too large for long comes back as LONG_MAX, which
    // the range check refuses before the cast to int.
    const long nWorkers = std::strtol(strValue.c_str(), &pEnd, 10);
    if (strValue.empty() || *pEnd != '\0' || nWorkers < 1 || nWorkers > kMaxWorkers)
        UsageError("--workers takes a number from 1 to " + std::to_string(kMaxWorkers) +
                   ", not '" + strValue + "'");
    cmd.options.nWorkers = static_cast<int>(nWorkers);
}

void ReadSessionPath(CommandLine& cmd, std::string_view value)
{
    // An empty path stands for "no --session": the window would quietly use its default file, and
    // the clash with --no-session would go unnoticed.
    if (value.empty())
        UsageError("option --session needs a value");
    cmd.options.strSessionPath = value;
}

// Read at once, so that a fault ends the start like any bad option.
void ReadResponses(CommandLine& cmd, std::string_view value)
{
    if (value.empty())
        UsageError("option --responses needs a value");
    // Filled apart from cmd, which takes the rules only after Load succeeded; a non-null pRules
    // therefore means rules that were read.
    auto pRules = std::make_shared<ResponseRules>();
    std::string error;
    // Load's text is printed by itself, without UsageError's second line.
    if (!pRules->Load(std::string(value), error)) {
        std::fprintf(stderr, "tolvane: %s\n", error.c_str());
        std::exit(2);
    }
    cmd.options.pRules = std::move(pRules);
    cmd.options.strResponsesPath = value;
}

// Takes the same steps as ReadResponses. A null pLayouts afterwards means that no --layouts was
// given, which WriteDissectorAndExit and the window's start both test for.
void ReadLayouts(CommandLine& cmd, std::string_view value)
{
    if (value.empty())
        UsageError("option --layouts needs a value");
    auto pLayouts = std::make_shared<PackageLayouts>();
    std::string error;
    if (!pLayouts->Load(std::string(value), error)) {
        std::fprintf(stderr, "tolvane: %s\n", error.c_str());
        std::exit(2);
    }
    cmd.options.pLayouts = std::move(pLayouts);
    cmd.options.strLayoutsPath = value;
}

void ReadDissectorPath(CommandLine& cmd, std::string_view value)
{
    // ParseCommandLine takes an empty path to mean that no dissector was asked for, so
    // "--write-dissector=" would otherwise start a front end.
    if (value.empty())
        UsageError("option --write-dissector needs a value");
    cmd.strDissectorPath = value;
}

// A command of its own: it needs neither a display nor a server.
[[noreturn]] void WriteDissectorAndExit(const CommandLine& cmd)
{
    // Used when pLayouts is null, so the command works without --layouts.
    const PackageLayouts none;
    std::string text;
    std::string error;
    // Called for its verdict alone: a fault in the layouts ends here with exit code 2 and the
    // layouts file's name, before WriteDissector is called. A failure there gives exit code 1. The
    // text is not passed on; WriteDissector gets the layouts again.
    if (!DissectorText(cmd.options.pLayouts != nullptr ? *cmd.options.pLayouts : none, text, error)) {
        std::fprintf(stderr, "tolvane: %s: %s\n", cmd.options.strLayoutsPath.c_str(), error.c_str());
        std::exit(2);
    }
    if (!WriteDissector(cmd.options.pLayouts != nullptr ? *cmd.options.pLayouts : none, cmd.strDissectorPath, error)) {
        std::fprintf(stderr, "tolvane: %s\n", error.c_str());
        std::exit(1);
    }
    std::exit(0);
}

// Read at once, so that the text's fault ends the start in one line naming it.
void ReadListen(CommandLine& cmd, std::string_view value)
{
    std::string error;
    if (!ParseListenAddress(value, cmd.options.listen, error)) {
        std::fprintf(stderr, "tolvane: %s\n", error.c_str());
        std::exit(2);
    }
    // Kept as typed beside the parsed address, because TakeListenPort quotes it and cuts the host
    // out of it.
    cmd.options.strListenText = value;
    // Holds for a text without a port; otherwise TakeListenPort replaces it with the host alone.
    cmd.window.strListen = value;
}

void ReadAllow(CommandLine& cmd, std::string_view value)
{
    std::string error;
    // Parse writes straight into the options. That is fine for a partly filled list too, since a
    // fault ends the process.
    if (!AllowList::Parse(value, cmd.options.allow, error)) {
        std::fprintf(stderr, "tolvane: %s\n", error.c_str());
        std::exit(2);
    }
}

// A port in --listen stands for --port, which may then not be given as well.
void TakeListenPort(CommandLine& cmd, bool bPortOption)
{
    if (!cmd.options.listen.bPortGiven)
        return;
    if (bPortOption) {
        std::fprintf(stderr, "tolvane: --listen '%s' gives the port already; leave out --port\n",
                     cmd.options.strListenText.c_str());
        std::exit(2);
    }
    cmd.options.nPort = cmd.options.listen.address.Port();
    // The console runs with the number and the window with the text, so both have to be set.
    cmd.window.strPort = std::to_string(cmd.options.nPort);
    // The window's Address field holds the address alone: "[::1]:5020" shows as "::1".
    std::string host = cmd.options.strListenText.substr(0, cmd.options.strListenText.rfind(':'));
    // "[::1]" has five characters, so substr(1, 3) leaves "::1"; a host without brackets stays as
    // it is. The size test keeps front() and back() off an empty string.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    cmd.window.strListen = host;
}

// Which front ends take an option.
enum class Scope { Both, Console, Window };

// One row of kOptions. The name is compared whole and apply runs during the walk, while scope is
// judged only afterwards by CheckScopes, when the front end is known.
struct Option {
    std::string_view name;
    bool bValue;
    Scope scope;
    // Gets an empty view when the option takes no value. Otherwise the view points into argv, and
    // the readers copy what they keep into strings.
    void (*apply)(CommandLine& cmd, std::string_view value);
};

// Exits in the middle of the walk, so what stands further right is not looked at: "--help --bad"
// prints the help, while "--bad --help" ends with exit code 2.
void PrintHelp(CommandLine&, std::string_view)
{
    std::fputs(kHelpText, stdout);
    std::exit(0);
}

void PrintVersion(CommandLine&, std::string_view)
{
    std::printf("tolvane %s\n", TOLVANE_VERSION);
    std::exit(0);
}

// Both front ends read the port text the same way; the console also keeps the text to say
// when it names another port.
void ReadPort(CommandLine& cmd, std::string_view value)
{
    // No text is refused here, not even the empty one of "--port="; ReadPortNumber alone settles
    // the number.
    cmd.options.nPort = ReadPortNumber(value);
    cmd.options.strPortText = value;
    cmd.window.strPort = value;
}

// Sets both front ends' copies because the choice is still open: --console may come later in argv.
void ReadResponse(CommandLine& cmd, std::string_view)
{
    cmd.options.bResponse = true;
    cmd.window.bResponse = true;
}

// Further options are one row each here; `apply` fills what each front end that takes the
// option runs with.
constexpr Option kOptions[] = {
    {"--help", false, Scope::Both, PrintHelp},
    {"-h", false, Scope::Both, PrintHelp},
    {"--version", false, Scope::Both, PrintVersion},
    {"--console", false, Scope::Both, [](CommandLine& cmd, std::string_view) { cmd.bConsole = true; }},
    {"--response", false, Scope::Both, ReadResponse},
    {"--port", true, Scope::Both, ReadPort},
    {"--start", false, Scope::Window, [](CommandLine& cmd, std::string_view) { cmd.window.bStart = true; }},
    {"--format", true, Scope::Console, ReadFormat},
    {"--record", true, Scope::Both, ReadRecordPath},
    {"--session", true, Scope::Both, ReadSessionPath},
    {"--no-session", false, Scope::Both,
     [](CommandLine& cmd, std::string_view) { cmd.options.bNoSession = true; }},
    {"--responses", true, Scope::Both, ReadResponses},
    {"--workers", true, Scope::Both, ReadWorkers},
    {"--layouts", true, Scope::Both, ReadLayouts},
    {"--write-dissector", true, Scope::Both, ReadDissectorPath},
    {"--listen", true, Scope::Both, ReadListen},
    {"--allow", true, Scope::Both, ReadAllow},
};

// The window toolkit's options, which it takes out of argv itself when the window starts;
// the toolkit also accepts each with two leading dashes.
struct ToolkitOption {
    // Written with one dash; SkipToolkitOption drops a second one before it compares.
    std::string_view name;
    // Must agree with the toolkit. With false for an option that takes a value, the walk would
    // meet that value as an argument of its own and refuse it.
    bool bValue;
};

// An option missing from this table is refused as unknown, even if the toolkit would take it.
constexpr ToolkitOption kToolkitOptions[] = {
    {"-platform", true}, {"-platformpluginpath", true}, {"-platformtheme", true},
    {"-plugin", true},   {"-qwindowgeometry", true},    {"-qwindowicon", true},
    {"-qwindowtitle", true}, {"-display", true},        {"-geometry", true},
    {"-title", true},    {"-icon", true},               {"-name", true},
    {"-style", true},    {"-stylesheet", true},         {"-session", true},
    {"-qmljsdebugger", true}, {"-reverse", false},      {"-widgetcount", false},
    {"-nograb", false},  {"-dograb", false},            {"-sync", false},
    {"-testability", false},
};

// The value of an option given as "NAME VALUE" or "NAME=VALUE".
std::string_view OptionValue(std::string_view arg, std::string_view name, int argc,
                             char* argv[], int& i)
{
    // NamesOption has matched, so a longer argument has '=' right after the name. For "--port=502"
    // the name has 6 characters and substr(7) gives "502"; "--port=" gives an empty view, which
    // the readers have to deal with.
    if (arg.size() > name.size())
        return arg.substr(name.size() + 1);
    // Two leading dashes are read as the next option, so "--record --start" reports a missing
    // value. One dash passes, as in "--port -1", and a value that does begin with two can be given
    // as NAME=VALUE.
    if (i + 1 >= argc || std::string_view(argv[i + 1]).starts_with("--"))
        UsageError("option " + std::string(name) + " needs a value");
    // Moving the caller's index makes its loop continue after the value.
    return argv[++i];
}

// The name must be followed by nothing or by '='. "-platformtheme" starts with "-platform", but
// its next character is 't', so it does not match. An option without a value matches only exactly,
// which makes "--start=1" an unknown option. The size is tested before the index because
// string_view does not check it.
bool NamesOption(std::string_view arg, std::string_view name, bool bValue)
{
    return arg == name || (bValue && arg.starts_with(name) && arg.size() > name.size() &&
                           arg[name.size()] == '=');
}

// Skips a toolkit option and its value; false when `arg` is none.
bool SkipToolkitOption(CommandLine& cmd, std::string_view arg, int argc, char* argv[], int& i)
{
    // Makes "--style" and "-style" the same for the comparison; argv keeps the form typed.
    const std::string_view single = arg.starts_with("--") ? arg.substr(1) : arg;
    for (const ToolkitOption& option : kToolkitOptions) {
        if (!NamesOption(single, option.name, option.bValue))
            continue;
        // Called to move i past a separate value and to refuse a missing one; the value is left
        // for the toolkit to read from argv.
        if (option.bValue)
            OptionValue(single, option.name, argc, argv, i);
        // With this set, the window's start does not ask DisplayNamed, as the option names the
        // display without any environment variable.
        if (option.name == "-platform" || option.name == "-display")
            cmd.bDisplayOption = true;
        return true;
    }
    return false;
}

// Refuses the first option given that the chosen front end does not take.
void CheckScopes(const CommandLine& cmd, std::string_view consoleOption,
                 std::string_view windowOption)
{
    // An empty view means that no such option was given. bConsole must be final by now, so that
    // "--format csv --console" is as good as the other order.
    if (!consoleOption.empty() && !cmd.bConsole)
        UsageError(std::string(consoleOption) +
                   " is used only with --console; the window has its own settings");
    if (!windowOption.empty() && cmd.bConsole)
        UsageError("'" + std::string(windowOption) +
                   "' is an option of the window, not of --console");
}

}  // namespace

CommandLine ParseCommandLine(int argc, char* argv[])
{
    CommandLine cmd;
    // The first option of each kind is kept, to be named in the message if the other front end
    // turns out to be chosen.
    std::string_view consoleOption;
    std::string_view windowOption;
    bool bPortOption = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const Option* pOption = nullptr;
        for (const Option& option : kOptions) {
            // Needs no break: the names differ and are matched whole, so at most one row fits.
            if (NamesOption(arg, option.name, option.bValue))
                pOption = &option;
        }
        // The program's own table goes first. That makes "--session" its own option, although
        // without one dash it would match the toolkit's "-session", which still gets through to
        // the other table.
        if (pOption != nullptr) {
            const std::string_view value =
                pOption->bValue ? OptionValue(arg, pOption->name, argc, argv, i) : "";
            pOption->apply(cmd, value);
            // Noted apart because nPort does not show whether it was typed or is the default.
            bPortOption = bPortOption || pOption->name == "--port";
            if (pOption->scope == Scope::Console && consoleOption.empty())
                consoleOption = pOption->name;
            if (pOption->scope == Scope::Window && windowOption.empty())
                windowOption = pOption->name;
        } else if (SkipToolkitOption(cmd, arg, argc, argv, i)) {
            if (windowOption.empty())
                windowOption = arg;
        } else if (arg.starts_with("-")) {
            UsageError("unknown option '" + std::string(arg) + "'");
        } else {
            UsageError("unexpected argument '" + std::string(arg) + "'");
        }
    }
    // After the walk, so that --layouts may follow --write-dissector, and before the scope checks,
    // since no front end is going to run.
    if (!cmd.strDissectorPath.empty())
        WriteDissectorAndExit(cmd);
    CheckScopes(cmd, consoleOption, windowOption);
    TakeListenPort(cmd, bPortOption);
    if (cmd.options.bNoSession && !cmd.options.strSessionPath.empty())
        UsageError("--session and --no-session contradict each other");
    return cmd;
}

// Closes the gaps in place. With argc 5, {tolvane, --session, a.db, -style, Fusion} becomes
// {tolvane, -style, Fusion} with argc 3. The single-dash "-session" is kept for the toolkit.
void RemoveSessionOption(int& argc, char* argv[])
{
    int nOut = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The value goes with its option; left behind, it would be a stray argument. A "--session"
        // in last place has no value and is kept.
        if (arg == "--session" && i + 1 < argc) {
            ++i;
            continue;
        }
        if (arg.starts_with("--session="))
            continue;
        // nOut never passes i, so no argument is overwritten before it has been read.
        argv[nOut++] = argv[i];
    }
    argc = nOut;
    // Keeps the null pointer that ends an argument vector; argc has not grown, so the slot exists.
    argv[argc] = nullptr;
}
