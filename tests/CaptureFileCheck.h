// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/ExpectRows.h"

extern char** environ;

// Reading a capture file back with tshark, the tool its users read it with.
namespace capture_check {

constexpr const char* kTshark = "/usr/bin/tshark";

inline bool HasTshark()
{
    return ::access(kTshark, X_OK) == 0;
}

struct ToolResult {
    int nExitCode = -1;
    std::string out;
    std::string err;
};

inline std::string ReadWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The test's environment with HOME at `dir` and no XDG_CONFIG_HOME, so that the user's own
// Wireshark preferences and personal plugins (an installed copy of the dissector, say) do not
// change what tshark shows.
inline std::vector<std::string> ToolEnvironment(const std::filesystem::path& dir)
{
    std::vector<std::string> env;
    for (char** p = environ; *p != nullptr; ++p) {
        const std::string_view entry(*p);
        if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_CONFIG_HOME="))
            env.emplace_back(entry);
    }
    env.push_back("HOME=" + dir.string());
    return env;
}

// Runs `args` (args[0] is the program's path) with standard output and error in files of
// `dir`; no shell is involved, so no path given can change the command.
inline ToolResult RunTool(const std::vector<std::string>& args, const std::filesystem::path& dir)
{
    const std::string outPath = (dir / "tool.out").string();
    const std::string errPath = (dir / "tool.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC;
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), kFlags, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), kFlags, 0600);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = ToolEnvironment(dir);
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    ToolResult result;
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int nStatus = 0;
        ::waitpid(pid, &nStatus, 0);
        result.nExitCode = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = ReadWholeFile(outPath);
    result.err = ReadWholeFile(errPath);
    return result;
}

// tshark reading `file` with both checksums checked, printing `fields` of the frames that
// `filter` selects, tab-separated, one line per frame. Payloads are taken as plain data:
// packages and garbage are no other protocol's malformed messages.
inline ToolResult Tshark(const std::filesystem::path& file, const std::string& filter,
                         const std::vector<std::string>& fields)
{
    std::vector<std::string> args{kTshark, "-n", "-r", file.string(),
                                  "-o", "tcp.check_checksum:TRUE", "-o", "ip.check_checksum:TRUE",
                                  "-d", "tcp.port==1-65535,data", "-T", "fields"};
    if (!filter.empty())
        args.insert(args.end(), {"-Y", filter});
    for (const std::string& field : fields)
        args.insert(args.end(), {"-e", field});
    return RunTool(args, file.parent_path());
}

inline std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, '\t');)
        cells.push_back(cell);
    if (!line.empty() && line.back() == '\t')
        cells.emplace_back();
    return cells;
}

// Every frame that TCP analysis marks, that carries an expert note of warning level or
// above, or whose IPv4 or TCP checksum is bad, as "frame<TAB>messages"; tshark's own
// complaints (a file cut short, an unreadable file) come as a line of their own. A reset is
// noted as a warning; a connection that was reset was so on the wire too.
// tshark run by root says so on standard error; that says nothing about the file.
inline std::string Complaints(const std::string& err)
{
    std::string complaints;
    for (const std::string& line : SplitLines(err)) {
        if (!line.starts_with("Running as user \"root\""))
            complaints += line + "\n";
    }
    return complaints;
}

inline std::vector<std::string> AnalysisFaults(const std::filesystem::path& file)
{
    const ToolResult r = Tshark(file,
                                "tcp.analysis.flags || (_ws.expert.severity >= 0x00600000 && "
                                "!tcp.connection.rst) || "
                                "ip.checksum.status == 0 || tcp.checksum.status == 0 || "
                                "_ws.malformed",
                                {"frame.number", "_ws.expert.message"});
    std::vector<std::string> faults = SplitLines(r.out);
    if (r.nExitCode != 0 || !Complaints(r.err).empty())
        faults.push_back("tshark exit " + std::to_string(r.nExitCode) + ": " + r.err);
    return faults;
}

inline std::vector<unsigned char> FromHex(const std::string& hex)
{
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

using PortPair = std::pair<std::uint16_t, std::uint16_t>;  // source port, destination port

// The payload bytes of each direction of each connection, in file order.
inline std::map<PortPair, std::vector<unsigned char>> PayloadsByPorts(
    const std::filesystem::path& file)
{
    std::map<PortPair, std::vector<unsigned char>> payloads;
    const ToolResult r = Tshark(file, "tcp.len > 0", {"tcp.srcport", "tcp.dstport", "tcp.payload"});
    for (const std::string& line : SplitLines(r.out)) {
        const std::vector<std::string> cells = SplitTabs(line);
        if (cells.size() != 3)
            continue;
        const PortPair ports{static_cast<std::uint16_t>(std::stoi(cells[0])),
                             static_cast<std::uint16_t>(std::stoi(cells[1]))};
        const std::vector<unsigned char> bytes = FromHex(cells[2]);
        payloads[ports].insert(payloads[ports].end(), bytes.begin(), bytes.end());
    }
    return payloads;
}

}  // namespace capture_check
