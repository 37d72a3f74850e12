// SPDX-License-Identifier: GPL-3.0-or-later
#include "sender/SendOptions.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "protocol/PackageHeader.h"
#include "sender/PackageData.h"

const char* const kSendHelpText =
    "Usage: tolvane-send [OPTION]...\n"
    "Sends framed packages (24-byte little-endian header, then the data bytes) over TCP and\n"
    "prints one summary line. Numbers are decimal or hexadecimal with a 0x prefix.\n"
    "\n"
    "  --host HOST        server address or name, IPv4 or IPv6 (default 127.0.0.1)\n"
    "  --port N           server port, 1 to 65535 (default 502)\n"
    "  --source ADDR      send from this local address, IPv4 or IPv6 (e.g. 127.0.0.2 for a\n"
    "                     second sender on the same machine); also with --replay\n"
    "  --type N           package type, 0 to 65535 (default 1)\n"
    "  --tag TEXT         tag name, at most 16 bytes (default \"tolvane-send\"); all 16 are\n"
    "                     sent, but the server's table shows at most 15 (the 16th never)\n"
    "  --total N          total packages field, 0 to 65535 (default 0); when above 0 the\n"
    "                     current package number wraps from N back to 1\n"
    "  --current N        current package number of the first package (default 1); it counts\n"
    "                     up by one per package, wrapping at 65535 to 0 without --total\n"
    "  --skip N           leave out every Nth current number, 2 to 65535 (default: none),\n"
    "                     so that the server sees gaps; --count still counts packages sent\n"
    "  --hex TEXT         data bytes as hexadecimal pairs, e.g. \"00 0A FF\"\n"
    "  --file PATH        data bytes from a file, or from standard input when PATH is -\n"
    "  --size N           N data bytes (0 to 65535) of --pattern\n"
    "  --pattern P        with --size: a byte value, or \"counter\" for 00 01 02 ... (default 0)\n"
    "                     (one of --hex, --file, --size; without any, packages carry no data)\n"
    "  --count N          packages per connection (default 1)\n"
    "  --rate R           packages per second per connection, 0 = as fast as possible\n"
    "                     (default 0)\n"
    "  --clients N        parallel connections, one thread each, 1 to 1024 (default 1)\n"
    "  --chunk N          write each batch in pieces of N bytes (default: one write)\n"
    "  --batch N          N packages in one write, 1 to 1024 (default 1); --count, --rate and\n"
    "                     the responses still count packages: a batch goes out when its first\n"
    "                     package is due and holds fewer when fewer are left, --chunk cuts\n"
    "                     across the packages of a batch, and --wait-response waits for one\n"
    "                     response per package of the batch before the next\n"
    "  --wait-response    wait for the 10-byte response after each package and report the\n"
    "                     round-trip latency (median and 99th percentile)\n"
    "  --print-start      print \"start: N\" on standard output first, N the monotonic clock\n"
    "                     (CLOCK_MONOTONIC, nanoseconds) when sending begins, after every\n"
    "                     connection is made; for timing a run from its first byte\n"
    "  --timeout SECONDS  how long to wait for a response, and at the end for the server to\n"
    "                     close the connection (default 5)\n"
    "  --replay FILE      play the client side of each TCP connection in a pcap or pcapng\n"
    "                     capture again, in the captured order, timing and segments; the\n"
    "                     target port is the server port unless --port is given; the\n"
    "                     package options above do not apply; exit status 1 also when FILE\n"
    "                     is no capture or holds no connection to replay\n"
    "  --server-port N    with --replay: the server port of the capture (default: the port\n"
    "                     that receives the most payload)\n"
    "  --speed X          with --replay: play X times as fast (default 1)\n"
    "  --no-delay         with --replay: leave out the captured gaps\n"
    "  --help             show this text\n"
    "  --version          show the version\n"
    "\n"
    "Exit status: 0 when every package was sent, 1 on a connection or send failure,\n"
    "2 on a bad option.\n";

namespace {

// What the data options asked for; resolved into bytes once every option is read.
struct DataChoice {
    enum Source { None, Hex, File, Size } source = None;
    // Counts every use, not distinct options, so giving --hex twice is refused just like --hex
    // with --file.
    int nSources = 0;
    std::string strValue;  // the hex text or the file path
    // Kept as text until the end, because it may be a byte value or the word "counter".
    std::string strPattern = "0";
    std::uint64_t nSize = 0;
    bool bPatternGiven = false;

    void Choose(Source which, std::string_view value)
    {
        source = which;
        strValue = value;
        ++nSources;
    }
};

using Setter = bool (*)(std::string_view value, SendOptions& options, DataChoice& choice);

// ParseNumber gets the upper limit and the lower one is checked here. The field is written only on
// success. The cast keeps the value only while max fits T, so each table row must choose its max
// to suit its field.
template <typename T>
bool SetNumber(std::string_view value, std::uint64_t min, std::uint64_t max, T& field)
{
    std::uint64_t n = 0;
    if (!ParseNumber(value, max, n) || n < min)
        return false;
    field = static_cast<T>(n);
    return true;
}

// Reads any non-negative decimal, not just seconds: --rate and --speed use it too. The result is
// written even when the value is refused, so callers must look at the return value first.
bool SetSeconds(std::string_view value, double max, double& seconds)
{
    // strtod needs a terminated string, which a string_view does not promise.
    const std::string text(value);
    char* pEnd = nullptr;
    seconds = std::strtod(text.c_str(), &pEnd);
    // Empty text needs its own test: strtod would stop at the terminator and leave 0, which looks
    // like a valid number. The test on pEnd refuses trailing characters as in "5s", and isfinite
    // refuses "inf", "nan" and overflow such as 1e999.
    return !text.empty() && *pEnd == '\0' && std::isfinite(seconds) && seconds >= 0 &&
           seconds <= max;
}

// One row per option. The setter returns false to refuse a value, and pszExpected then completes
// the message, as in: --port: "0" is not a port 1 to 65535. Rows whose setter cannot fail leave it
// empty.
struct OptionSpec {
    const char* pszName;
    bool bTakesValue;
    Setter set;
    const char* pszExpected;
    bool bShowValue = true;  // false: the value stays out of the message
};

const OptionSpec kOptions[] = {
    {"--host", true, [](std::string_view v, SendOptions& o, DataChoice&) {
         o.strHost = v;
         return !v.empty();
     }, "a host name or address"},
    {"--source", true, [](std::string_view v, SendOptions& o, DataChoice&) {
         o.strSource = v;
         return !v.empty();
     }, "a local address"},
    {"--port", true, [](std::string_view v, SendOptions& o, DataChoice&) {
         o.bPortGiven = true;
         return SetNumber(v, 1, 65535, o.port);
     }, "a port 1 to 65535"},
    {"--type", true, [](std::string_view v, SendOptions& o, DataChoice&) {
         return SetNumber(v, 0, 65535, o.type);
     }, "a number 0 to 65535"},
    {"--tag", true, [](std::string_view v, SendOptions& o, DataChoice&) {
         o.strTag = v;
         return v.size() <= kTagNameSize;
     }, "at most 16 bytes", false},
    {"--total", true, [](std::string_view v, SendOptions& o, DataChoice&) {
         return SetNumber(v, 0, 65535, o.totalPackages);
     }, "a number 0 to 65535"},
    {"--current", true, [](std::string_view v, SendOptions& o, DataChoice&) {
         return SetNumber(v, 0, 65535, o.firstCurrent);
     }, "a number 0 to 65535"},
    {"--skip", true, [](std::string_view v, SendOptions& o, DataChoice&) {
         return SetNumber(v, 2, 65535, o.nSkip);
     }, "a number 2 to 65535"},
    {"--hex", true, [](std::string_view v, SendOptions&, DataChoice& c) {
         c.Choose(DataChoice::Hex, v);
         return true;
     }, ""},
    {"--file", true, [](std::string_view v, SendOptions&, DataChoice& c) {
         c.Choose(DataChoice::File, v);
         return !v.empty();
     }, "a file path"},
    {"--size", true, [](std::string_view v, SendOptions&, DataChoice& c) {
         c.Choose(DataChoice::Size, v);
         return SetNumber(v, 0, kMaxDataLength, c.nSize);
     }, "a number 0 to 65535"},
    {"--pattern", true, [](std::string_view v, SendOptions&, DataChoice& c) {
         c.strPattern = v;
         c.bPatternGiven = true;
         return true;
     }, ""},
    {"--count", true, [](std::string_view v, SendOptions& o, DataChoice&) {
         return SetNumber(v, 0, UINT64_MAX, o.nCount);
     }, "a whole number"},
    {"--rate", true, [](std::string_view v, SendOptions& o, DataChoice&) {
         return SetSeconds(v, 1e9, o.dRate);
     }, "packages per second, 0 or more"},
    {"--clients", true, [](std::string_view v, SendOptions& o, DataChoice&) {
         return SetNumber(v, 1, 1024, o.nClients);
     }, "a number 1 to 1024"},
    {"--chunk", true, [](std::string_view v, SendOptions& o, DataChoice&) {
         return SetNumber(v, 1, 1u << 20, o.nChunk);
     }, "a number of bytes, 1 or more"},
    {"--batch", true, [](std::string_view v, SendOptions& o, DataChoice&) {
         return SetNumber(v, 1, 1024, o.nBatch);
     }, "a number 1 to 1024"},
    {"--wait-response", false, [](std::string_view, SendOptions& o, DataChoice&) {
         o.bWaitResponse = true;
         return true;
     }, ""},
    {"--print-start", false, [](std::string_view, SendOptions& o, DataChoice&) {
         o.bPrintStart = true;
         return true;
     }, ""},
    {"--timeout", true, [](std::string_view v, SendOptions& o, DataChoice&) {
         double dSeconds = 0;
         if (!SetSeconds(v, 3600, dSeconds) || dSeconds < 0.001)
             return false;
         o.nTimeoutMs = static_cast<int>(dSeconds * 1000);
         return true;
     }, "seconds, 0.001 to 3600"},
    {"--replay", true, [](std::string_view v, SendOptions& o, DataChoice&) {
         o.strReplayFile = v;
         return !v.empty();
     }, "a capture file path"},
    {"--server-port", true, [](std::string_view v, SendOptions& o, DataChoice&) {
         return SetNumber(v, 1, 65535, o.replayServerPort);
     }, "a port 1 to 65535"},
    {"--speed", true, [](std::string_view v, SendOptions& o, DataChoice&) {
         return SetSeconds(v, 1e6, o.dSpeed) && o.dSpeed >= 0.001;
     }, "a factor 0.001 to 1000000"},
    {"--no-delay", false, [](std::string_view, SendOptions& o, DataChoice&) {
         o.bNoDelay = true;
         return true;
     }, ""},
};

// Matches whole names only, so an abbreviation such as --time is unknown. Null means no such
// option.
const OptionSpec* FindOption(std::string_view name)
{
    for (const OptionSpec& option : kOptions) {
        if (name == option.pszName)
            return &option;
    }
    return nullptr;
}

// Runs once all arguments are accepted, so a mistyped later option is reported before a file or
// standard input is read.
bool ResolveData(const DataChoice& choice, SendOptions& options, std::string& error)
{
    if (choice.nSources > 1) {
        error = "give only one of --hex, --file and --size";
        return false;
    }
    if (choice.bPatternGiven && choice.source != DataChoice::Size) {
        error = "--pattern needs --size";
        return false;
    }
    switch (choice.source) {
    case DataChoice::Hex: return ParseHexData(choice.strValue, options.data, error);
    case DataChoice::File: return ReadFileData(choice.strValue, options.data, error);
    case DataChoice::Size: return PatternData(choice.nSize, choice.strPattern, options.data, error);
    case DataChoice::None: break;
    }
    // No data option means packages that are a bare header.
    options.data.clear();
    return true;
}

// Works from the names that were typed, since a value equal to its default leaves no trace in the
// options: "--speed 1 --no-delay" is still refused.
bool CheckReplay(const std::vector<std::string_view>& given, const SendOptions& options,
                 std::string& error)
{
    const auto has = [&given](std::string_view name) {
        return std::find(given.begin(), given.end(), name) != given.end();
    };
    if (has("--speed") && options.bNoDelay) {
        error = "give only one of --speed and --no-delay";
        return false;
    }
    for (const char* pszName : {"--server-port", "--speed", "--no-delay"}) {
        if (has(pszName) && options.strReplayFile.empty()) {
            error = std::string(pszName) + " needs --replay";
            return false;
        }
    }
    return true;
}

}  // namespace

// Accepts both "--port=80" and "--port 80". --help and --version win as soon as they are reached,
// so a bad option before them is still an error while one after them is never looked at.
ParseOutcome ParseSendOptions(int argc, char** argv, SendOptions& options, std::string& error)
{
    DataChoice choice;
    // Views into argv, not copies, so they stay valid for the whole parse.
    std::vector<std::string_view> given;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return ParseOutcome::Help;
        if (arg == "--version")
            return ParseOutcome::Version;
        // Without a '=', find gives npos and the name is the whole argument. The length
        // comparisons below use this: a name shorter than its argument means a value was attached,
        // even an empty one as in "--tag=".
        std::string_view name = arg.substr(0, arg.find('='));
        const OptionSpec* pSpec = FindOption(name);
        if (pSpec == nullptr) {
            error = "unknown option \"" + std::string(arg) + "\"";
            return ParseOutcome::Error;
        }
        given.push_back(name);
        std::string_view value;
        if (name.size() < arg.size() && !pSpec->bTakesValue) {
            error = std::string(name) + " takes no value";
            return ParseOutcome::Error;
        }
        if (name.size() < arg.size()) {
            // For "--port=80" the name has 6 characters, so the value starts at index 7, after the
            // '='. Any later '=' stays part of the value.
            value = arg.substr(name.size() + 1);
        } else if (pSpec->bTakesValue) {
            if (i + 1 == argc) {
                error = std::string(name) + " needs a value";
                return ParseOutcome::Error;
            }
            // The next argument is taken whatever it looks like, so "--tag --port" sets the tag to
            // "--port". Advancing i keeps it from being read as an option too.
            value = argv[++i];
        }
        if (!pSpec->set(value, options, choice)) {
            // Without the quoted value the text reads "--tag: at most 16 bytes".
            error = std::string(name) + ": " +
                    (pSpec->bShowValue ? "\"" + std::string(value) + "\" is not " : "") +
                    pSpec->pszExpected;
            return ParseOutcome::Error;
        }
    }
    // The order decides which error is shown: a data error hides a replay one.
    return ResolveData(choice, options, error) && CheckReplay(given, options, error)
               ? ParseOutcome::Run
               : ParseOutcome::Error;
}
