#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/ConsoleProcess.h"
#include "tests/ExpectRows.h"
#include "tests/TestPackages.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

struct Package {
    std::uint16_t type;
    std::string tag;
    std::uint16_t total;
    std::uint16_t current;
    Bytes data;
};

Bytes Encode(const Package& p)
{
    return MakePackage(p.type, p.tag, p.total, p.current, p.data);
}

Bytes Concat(const std::vector<Package>& packages)
{
    Bytes stream;
    for (const Package& p : packages) {
        const Bytes bytes = Encode(p);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    return stream;
}

// The console's row for a package, without its index column. Data beyond the 1000 bytes of
// the receive buffer is shown as "...".
std::string RowText(const Package& p)
{
    std::string text = std::to_string(p.type) + "\t" + std::to_string(24 + p.data.size()) +
                       "\t" + p.tag + "\t" + std::to_string(p.total) + "\t" +
                       std::to_string(p.current) + "\t" + std::to_string(p.data.size()) + "\t";
    std::string hex;
    for (unsigned char b : Bytes(p.data.begin(), p.data.begin() + std::min<std::size_t>(1000, p.data.size()))) {
        char szGroup[5];
        std::snprintf(szGroup, sizeof szGroup, "<%02X>", b);
        hex += szGroup;
    }
    return text + hex + (p.data.size() > 1000 ? "..." : "");
}

std::string Hex(const Bytes& bytes, std::size_t nFrom, std::size_t nCount)
{
    std::string text;
    for (std::size_t i = nFrom; i < nFrom + nCount; ++i) {
        char szByte[4];
        std::snprintf(szByte, sizeof szByte, "%s%02x", text.empty() ? "" : " ", bytes[i]);
        text += szByte;
    }
    return text;
}

struct Segment {
    double dSeconds;  // capture time
    Bytes payload;
};

// Cuts `stream` at `cuts` into segments one tenth of a second apart from `dStart` on.
std::vector<Segment> Segments(const Bytes& stream, const std::vector<std::size_t>& cuts,
                              double dStart = 0)
{
    std::vector<Segment> segments;
    std::size_t nFrom = 0;
    for (std::size_t nCut : cuts) {
        segments.push_back({dStart + 0.1 * segments.size(),
                            Bytes(stream.begin() + nFrom, stream.begin() + nCut)});
        nFrom = nCut;
    }
    segments.push_back({dStart + 0.1 * segments.size(), Bytes(stream.begin() + nFrom, stream.end())});
    return segments;
}

const Package kPump{1, "pump", 5, 3, {0x01, 0x02, 0x03}};
const Package kValve{2, "valve", 0, 0, {}};
const Package kTank{7, "tank", 2, 1, {0xFF}};
const Package kGauge{0xFFFF, "gauge", 65535, 65535, {0x00, 0x0A}};
const Package kBig{9, "bulk", 1, 1, Bytes(1500, 0xAA)};

// The shapes a test needs: a package split over two segments, three packages in one, and a
// 1500-byte package split too.
const std::vector<Package> kPackages = {kPump, kValve, kTank, kGauge, kBig};
std::vector<Segment> MixedSegments()
{
    const Bytes stream = Concat(kPackages);
    const std::size_t nThreeEnd = 27 + 24 + 25 + 26;
    return Segments(stream, {10, 27, nThreeEnd, nThreeEnd + 700});
}

struct CommandRun {
    int nExitCode = -1;
    std::string strOutput;  // standard output and standard error
};

// The arguments are the test's own texts and paths, quoted for the shell.
CommandRun RunCommand(const std::vector<std::string>& args)
{
    std::string strCommand;
    for (const std::string& arg : args)
        strCommand += "'" + arg + "' ";
    strCommand += "2>&1";
    CommandRun run;
    std::FILE* pipe = ::popen(strCommand.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char szChunk[4096];
    for (std::size_t n; (n = std::fread(szChunk, 1, sizeof szChunk, pipe)) > 0;)
        run.strOutput.append(szChunk, n);
    const int nStatus = ::pclose(pipe);
    run.nExitCode = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    return run;
}

bool HaveTools()
{
    for (const char* pszTool : {"/usr/bin/tshark", "/usr/bin/text2pcap", "/usr/bin/editcap",
                                "/usr/bin/mergecap"}) {
        if (!fs::exists(pszTool))
            return false;
    }
    return true;
}

#define SKIP_WITHOUT_TOOLS()                                                        \
    if (!HaveTools())                                                               \
    GTEST_SKIP() << "tshark, text2pcap, editcap or mergecap is not installed"

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "tolvane-replay-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

// text2pcap's input: each frame as a hex dump, its time stamp on the line before.
void WriteHexDump(const fs::path& path, const std::vector<Segment>& frames)
{
    std::ofstream out(path);
    for (const Segment& frame : frames) {
        const long long nUs = std::llround(frame.dSeconds * 1e6);
        char szTime[32];
        std::snprintf(szTime, sizeof szTime, "%02lld:%02lld:%02lld.%06lld\n",
                      nUs / 3600000000, nUs / 60000000 % 60, nUs / 1000000 % 60, nUs % 1000000);
        out << szTime;
        const Bytes& bytes = frame.payload;
        for (std::size_t nRow = 0; nRow < bytes.size(); nRow += 16) {
            char szOffset[32];
            std::snprintf(szOffset, sizeof szOffset, "%06zx ", nRow);
            out << szOffset << Hex(bytes, nRow, std::min<std::size_t>(16, bytes.size() - nRow))
                << "\n";
        }
    }
}

std::vector<Bytes> ReadFrames(const fs::path& path)
{
    char szError[PCAP_ERRBUF_SIZE];
    std::vector<Bytes> frames;
    pcap_t* pCapture = pcap_open_offline(path.c_str(), szError);
    if (pCapture == nullptr)
        return frames;
    pcap_pkthdr* pHeader = nullptr;
    const unsigned char* pData = nullptr;
    while (pcap_next_ex(pCapture, &pHeader, &pData) == 1)
        frames.emplace_back(pData, pData + pHeader->caplen);
    pcap_close(pCapture);
    return frames;
}

// How a capture frames its IP packets. text2pcap writes the TCP and IP headers (and Ethernet
// by default) itself; for the other link types its raw IP frames get the link header put in
// front, and perhaps an edit, and go through text2pcap once more.
struct LinkCase {
    const char* pszName;
    std::vector<std::string> text2pcapArgs;  // those of a single pass
    int nLinkType = -1;                      // else a second pass with this link type
    Bytes linkHeader;
    bool bIPv6 = false;
    void (*edit)(std::vector<Segment>& frames) = nullptr;  // on the raw IP frames
};

void Put16(Bytes& bytes, std::size_t nAt, unsigned value)
{
    bytes[nAt] = static_cast<unsigned char>(value >> 8);
    bytes[nAt + 1] = static_cast<unsigned char>(value & 0xFF);
}

unsigned Get16(const Bytes& bytes, std::size_t nAt)
{
    return unsigned{bytes[nAt]} << 8 | bytes[nAt + 1];
}

// Four bytes of options (three no-operations and the end mark) after the 20-byte header.
void AddIPv4Options(std::vector<Segment>& frames)
{
    for (Segment& frame : frames) {
        Bytes& f = frame.payload;
        f.insert(f.begin() + 20, {1, 1, 1, 0});
        f[0] = 0x46;
        Put16(f, 2, Get16(f, 2) + 4);
    }
}

// A hop-by-hop and a destination options header, each padded to 8 bytes.
void AddIPv6Options(std::vector<Segment>& frames)
{
    for (Segment& frame : frames) {
        Bytes& f = frame.payload;
        const unsigned char next = f[6];
        f.insert(f.begin() + 40, {60, 0, 1, 4, 0, 0, 0, 0, next, 0, 1, 4, 0, 0, 0, 0});
        f[6] = 0;
        Put16(f, 4, Get16(f, 4) + 16);
    }
}

// The client's SYN before the first segment: its headers alone, one sequence number
// before the first data byte, at the same time.
void AddSyn(std::vector<Segment>& frames)
{
    Bytes syn(frames[0].payload.begin(), frames[0].payload.begin() + 40);
    Put16(syn, 2, 40);
    const std::uint32_t seq = (std::uint32_t{Get16(syn, 24)} << 16 | Get16(syn, 26)) - 1;
    Put16(syn, 24, seq >> 16);
    Put16(syn, 26, seq & 0xFFFF);
    syn[33] = 0x02;
    frames.insert(frames.begin(), {frames[0].dSeconds, syn});
}

void AddSynAndFin(std::vector<Segment>& frames)
{
    AddSyn(frames);
    frames.back().payload[33] |= 0x01;
}

void AddSynDropFirst(std::vector<Segment>& frames)
{
    AddSyn(frames);
    frames.erase(frames.begin() + 1);
}

void MakeSecondIPv4Fragment(std::vector<Segment>& frames)
{
    frames[1].payload[6] |= 0x20;  // more fragments
}

// The second frame's TCP header moves behind a fragment header.
void MakeSecondIPv6Fragment(std::vector<Segment>& frames)
{
    Bytes& f = frames[1].payload;
    f.insert(f.begin() + 40, {f[6], 0, 0, 0, 0, 0, 0, 1});
    f[6] = 44;
    Put16(f, 4, Get16(f, 4) + 8);
}

const Bytes kSll = {0, 0, 3, 4, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00};
const Bytes kSll2 = {0x08, 0x00, 0, 0, 0, 0, 0, 1, 3, 4, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kVlan = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x81, 0x00, 0x00, 0x07, 0x08, 0x00};

const LinkCase kLinkCases[] = {
    {"Ethernet, pcap", {"-F", "pcap", "-4", "10.0.0.1,10.0.0.2"}, -1, {}},
    {"Ethernet, pcapng", {"-F", "pcapng", "-4", "10.0.0.1,10.0.0.2"}, -1, {}},
    {"raw IP", {"-F", "pcap", "-l", "101", "-4", "10.0.0.1,10.0.0.2"}, -1, {}},
    {"IPv6 over Ethernet", {"-F", "pcap", "-6", "fd00::1,fd00::2"}, -1, {}},
    {"Linux cooked v1", {}, 113, kSll},
    {"Linux cooked v2", {}, 276, kSll2},
    {"Ethernet with a VLAN tag", {}, 1, kVlan},
    {"loopback, family in little-endian", {}, 0, {2, 0, 0, 0}},
    {"loopback, family in network order", {}, 108, {0, 0, 0, 2}},
    {"IPv4 link type, IP options", {}, 228, {}, false, AddIPv4Options},
    {"IPv6 link type, extension headers", {}, 229, {}, true, AddIPv6Options},
};

bool Text2Pcap(const fs::path& dump, const fs::path& out, std::vector<std::string> args)
{
    args.insert(args.begin(), {"/usr/bin/text2pcap", "-q", "-t", "%H:%M:%S.%f"});
    args.insert(args.end(), {dump.string(), out.string()});
    const CommandRun run = RunCommand(args);
    EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
    return run.nExitCode == 0;
}

// Writes the client's segments of one connection from `srcPort` to `dstPort`.
fs::path WriteCapture(const TempDir& dir, const std::string& name,
                      const std::vector<Segment>& segments, const LinkCase& link,
                      std::uint16_t srcPort = 40000, std::uint16_t dstPort = 502)
{
    const std::string ports = std::to_string(srcPort) + "," + std::to_string(dstPort);
    const fs::path dump = dir / (name + ".txt");
    const fs::path out = dir / (name + ".cap");
    WriteHexDump(dump, segments);
    if (link.nLinkType < 0) {
        std::vector<std::string> args = {"-T", ports};
        args.insert(args.end(), link.text2pcapArgs.begin(), link.text2pcapArgs.end());
        Text2Pcap(dump, out, args);
        return out;
    }
    const fs::path rawIP = dir / (name + "-ip.cap");
    Text2Pcap(dump, rawIP, {"-F", "pcap", "-l", "101", "-T", ports, link.bIPv6 ? "-6" : "-4",
                            link.bIPv6 ? "fd00::1,fd00::2" : "10.0.0.1,10.0.0.2"});
    std::vector<Segment> frames;
    for (const Bytes& frame : ReadFrames(rawIP))
        frames.push_back({segments[frames.size()].dSeconds, frame});
    if (link.edit != nullptr)
        link.edit(frames);
    for (Segment& frame : frames)
        frame.payload.insert(frame.payload.begin(), link.linkHeader.begin(), link.linkHeader.end());
    WriteHexDump(dump, frames);
    Text2Pcap(dump, out, {"-F", "pcap", "-l", std::to_string(link.nLinkType)});
    return out;
}

// The first frame cut after every byte, and with header lengths that run past its end.
void Mangle(std::vector<Segment>& frames, std::size_t nIpAt)
{
    const Segment first = frames[0];
    frames.clear();
    for (std::size_t n = 1; n < first.payload.size(); ++n)
        frames.push_back({first.dSeconds, Bytes(first.payload.begin(), first.payload.begin() + n)});
    const bool bIPv6 = first.payload[nIpAt] >> 4 == 6;
    // IPv4: the header length, the TCP data offset; IPv6: the first extension's length, the
    // TCP data offset.
    const std::pair<std::size_t, unsigned char> marks[2] = {
        {bIPv6 ? 41 : 0, bIPv6 ? 0xFF : 0x0F}, {bIPv6 ? 56 + 12 : 24 + 12, 0xF0}};
    for (const auto& [nAt, bits] : marks) {
        frames.push_back(first);
        frames.back().payload[nIpAt + nAt] |= bits;
    }
}

void MangleVlan(std::vector<Segment>& frames)
{
    AddIPv4Options(frames);
    for (Segment& frame : frames)
        frame.payload.insert(frame.payload.begin(), kVlan.begin(), kVlan.end());
    Mangle(frames, kVlan.size());
}

void MangleIPv6(std::vector<Segment>& frames)
{
    AddIPv6Options(frames);
    Mangle(frames, 0);
}

// Raw IPv4 frames edited by `edit`.
LinkCase Edited(void (*edit)(std::vector<Segment>& frames), bool bIPv6 = false)
{
    return {"edited", {}, bIPv6 ? 229 : 228, {}, bIPv6, edit};
}

const LinkCase& Ethernet()
{
    return kLinkCases[0];
}

CommandRun Merge(const fs::path& out, const std::vector<fs::path>& inputs, bool bAppend = false)
{
    std::vector<std::string> args = {"/usr/bin/mergecap", "-F", "pcap", "-w", out.string()};
    if (bAppend)
        args.push_back("-a");
    for (const fs::path& input : inputs)
        args.push_back(input.string());
    return RunCommand(args);
}

CommandRun Editcap(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"/usr/bin/editcap"};
    all.insert(all.end(), args.begin(), args.end());
    return RunCommand(all);
}

CommandRun Replay(const fs::path& capture, std::vector<std::string> args)
{
    args.insert(args.begin(), {TOLVANE_SEND_PATH, "--replay", capture.string()});
    return RunCommand(args);
}

// `tolvane --console` on a free port.
struct Console {
    std::unique_ptr<ConsoleProcess> process;
    std::uint16_t port = 0;

    // A console that says which port it listens on is started on port 0. Otherwise a free
    // port is chosen; another program may take it between the choice and the bind, and then
    // a new one is tried.
    bool Start()
    {
        if (StartOn(0) && ListeningPort(port))
            return true;
        for (int nAttempt = 0; nAttempt < 5; ++nAttempt) {
            if (StartOn(FreePort()))
                return true;
        }
        return false;
    }

    bool StartOn(std::uint16_t nPort)
    {
        port = nPort;
        process = std::make_unique<ConsoleProcess>(
            std::vector<std::string>{"--console", "--port", std::to_string(port)});
        return process->WaitErrContains("Status: Server Started up.", 10s) && !process->Exited();
    }

    bool ListeningPort(std::uint16_t& nPort) const
    {
        const std::string err = process->Err();
        const std::string prefix = "Listening on 0.0.0.0:";
        const std::size_t nAt = err.find(prefix);
        if (nAt == std::string::npos)
            return false;
        nPort = static_cast<std::uint16_t>(std::atoi(err.c_str() + nAt + prefix.size()));
        return nPort != 0;
    }

    static std::uint16_t FreePort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        socklen_t nLen = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen);
        ::close(fd);
        return ntohs(addr.sin_port);
    }

    // Its rows without the index column, which restarts with every connection.
    std::vector<std::string> Rows(std::size_t nExpected)
    {
        process->ReadOutUntil(
            [nExpected](const std::string& out) {
                return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >=
                       nExpected;
            },
            10s);
        std::vector<std::string> rows;
        for (const std::string& line : process->OutLines())
            rows.push_back(line.substr(line.find('\t') + 1));
        return rows;
    }
};

std::vector<std::string> RowTexts(const std::vector<Package>& packages)
{
    std::vector<std::string> rows;
    for (const Package& p : packages)
        rows.push_back(RowText(p));
    return rows;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

}  // namespace

// ---- The dissector, run by tshark over captures that text2pcap wrote.

struct DissectCase {
    const char* pszName;
    std::uint16_t port;
    std::vector<std::string> tsharkArgs;
    bool bDissected;
};

std::vector<std::string> DissectedLines(const fs::path& capture, std::vector<std::string> args)
{
    // HOME in the test's folder: a copy of the dissector installed for the user would clash
    // with the one loaded here.
    args.insert(args.begin(), {"/usr/bin/env", "-u", "XDG_CONFIG_HOME",
                               "HOME=" + capture.parent_path().string(), "/usr/bin/tshark", "-X",
                               std::string("lua_script:") + TOLVANE_DISSECTOR, "-r",
                               capture.string(), "-T", "fields", "-E", "separator=|"});
    for (const char* pszField :
         {"frame.number", "tolvane.type", "tolvane.tag", "tolvane.tag_bytes", "tolvane.total",
          "tolvane.current", "tolvane.length", "tolvane.data", "_ws.expert.message",
          "_ws.col.Info"})
        args.insert(args.end(), {"-e", pszField});
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(RunCommand(args).strOutput)) {
        if (!line.starts_with("Running as user"))
            lines.push_back(line);
    }
    return lines;
}

// One expected line: the fields of the packages that end in frame `nFrame`, comma-joined.
std::string FieldLine(int nFrame, const std::vector<Package>& packages)
{
    std::string fields[9];
    const auto add = [](std::string& field, const std::string& value) {
        field += (field.empty() ? "" : ",") + value;
    };
    std::string info;
    for (const Package& p : packages) {
        const Bytes bytes = Encode(p);
        add(fields[0], std::to_string(p.type));
        add(fields[1], p.tag);
        add(fields[2], Hex(bytes, 2, 16));
        add(fields[3], std::to_string(p.total));
        add(fields[4], std::to_string(p.current));
        add(fields[5], std::to_string(p.data.size()));
        if (!p.data.empty())
            add(fields[6], Hex(p.data, 0, p.data.size()));
        if (p.data.size() > 1000)
            add(fields[7], "Length of data " + std::to_string(p.data.size()) + " is above 1000");
        info += (info.empty() ? "" : ", ") + p.tag + " " + std::to_string(p.current) + "/" +
                std::to_string(p.total) + " (" + std::to_string(p.data.size()) + " bytes)";
    }
    std::string line = std::to_string(nFrame);
    for (int i = 0; i < 8; ++i)
        line += "|" + fields[i];
    return line + "|" + info;
}

TEST(Dissector, ShowsEveryPackageOfEverySegment)
{
    SKIP_WITHOUT_TOOLS();
    const DissectCase cases[] = {
        {"the server port", 502, {}, true},
        {"Decode As on another port", 5020, {"-d", "tcp.port==5020,tolvane"}, true},
        {"the port preference", 5020, {"-o", "tolvane.port:5020"}, true},
        {"another port, left alone", 5020, {}, false},
    };
    TempDir dir;
    for (const DissectCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        const fs::path capture =
            WriteCapture(dir, "dissect", MixedSegments(), Ethernet(), 40000, c.port);
        const std::vector<std::string> lines = DissectedLines(capture, c.tsharkArgs);
        ASSERT_EQ(lines.size(), 5u);
        if (!c.bDissected) {
            for (const std::string& line : lines)
                EXPECT_FALSE(Contains(line, "pump")) << line;
            continue;
        }
        // Frames 1 and 4 hold the first parts of packages that end in frames 2 and 5.
        EXPECT_TRUE(lines[0].starts_with("1|||||||||")) << lines[0];
        EXPECT_EQ(lines[1], FieldLine(2, {kPump}));
        EXPECT_EQ(lines[2], FieldLine(3, {kValve, kTank, kGauge}));
        EXPECT_TRUE(lines[3].starts_with("4|||||||||")) << lines[3];
        EXPECT_EQ(lines[4], FieldLine(5, {kBig}));
    }
}

TEST(Dissector, ShowsWhatTheServerSendsAsResponses)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    for (const DissectCase& c : {DissectCase{"the server port", 502, {}, true},
                                 DissectCase{"Decode As", 5020, {"-d", "tcp.port==5020,tolvane"},
                                             true}}) {
        SCOPED_TRACE(c.pszName);
        // Responses after the first and the third segment, before the rest of the client's.
        const fs::path towards = WriteCapture(dir, "towards", MixedSegments(), Ethernet(), 40000,
                                              c.port);
        const Bytes response = {'R', 'E', 'S', 'P', 'O', 'N', 'S', 'E', '1', '0'};
        const fs::path back = WriteCapture(dir, "back", {{0.05, response}, {0.25, response}},
                                           Ethernet(), c.port, 40000);
        const fs::path merged = dir / "merged.cap";
        ASSERT_EQ(Merge(merged, {towards, back}).nExitCode, 0);
        std::vector<std::string> args = c.tsharkArgs;
        args.insert(args.end(), {"-e", "tolvane.response"});
        const std::vector<std::string> lines = DissectedLines(merged, args);
        ASSERT_EQ(lines.size(), 7u);
        // The extra field comes first.
        const auto responseLine = [&response](int nFrame) {
            return Hex(response, 0, 10) + "|" + std::to_string(nFrame) +
                   "|||||||||response (10 bytes)";
        };
        EXPECT_EQ(lines[1], responseLine(2));
        EXPECT_EQ(lines[2], "|" + FieldLine(3, {kPump}));
        EXPECT_EQ(lines[3], "|" + FieldLine(4, {kValve, kTank, kGauge}));
        EXPECT_EQ(lines[4], responseLine(5));
        EXPECT_EQ(lines[6], "|" + FieldLine(7, {kBig}));
    }
}

// ---- Replaying captures into the real console server.

TEST(Replay, EveryLinkTypeGivesTheCapturedPackages)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    for (const LinkCase& link : kLinkCases) {
        SCOPED_TRACE(link.pszName);
        const fs::path capture = WriteCapture(dir, "link", MixedSegments(), link);
        Console console;
        ASSERT_TRUE(console.Start()) << console.process->Err();
        const CommandRun run =
            Replay(capture, {"--no-delay", "--port", std::to_string(console.port)});
        EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
        const std::string client = std::string(link.pszName).starts_with("IPv6")
                                       ? "[fd00::1]:40000 -> [fd00::2]:502"
                                       : "10.0.0.1:40000 -> 10.0.0.2:502";
        EXPECT_TRUE(Contains(run.strOutput, "replayed " + client + ": " +
                                                std::to_string(Concat(kPackages).size()) +
                                                " bytes in 5 segments, 5 packages\n"))
            << run.strOutput;
        EXPECT_TRUE(Contains(run.strOutput, "packages sent: 5,")) << run.strOutput;
        ExpectRows(console.Rows(kPackages.size()), RowTexts(kPackages));
    }
}

TEST(Replay, RetransmittedAndReorderedSegmentsGiveEachByteOnce)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const fs::path capture = WriteCapture(dir, "whole", MixedSegments(), Ethernet());
    const fs::path twice = dir / "twice.cap";
    ASSERT_EQ(Merge(twice, {capture, capture}).nExitCode, 0);
    const fs::path head = dir / "head.cap", tail = dir / "tail.cap", swapped = dir / "swapped.cap";
    ASSERT_EQ(Editcap({"-r", capture.string(), head.string(), "1-2"}).nExitCode, 0);
    ASSERT_EQ(Editcap({"-r", capture.string(), tail.string(), "3-5"}).nExitCode, 0);
    ASSERT_EQ(Merge(swapped, {tail, head}, true).nExitCode, 0);
    for (const fs::path& path : {twice, swapped}) {
        SCOPED_TRACE(path.filename().string());
        Console console;
        ASSERT_TRUE(console.Start()) << console.process->Err();
        const CommandRun run = Replay(path, {"--no-delay", "--port", std::to_string(console.port)});
        EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
        EXPECT_TRUE(Contains(run.strOutput, "packages sent: 5,")) << run.strOutput;
        ExpectRows(console.Rows(kPackages.size()), RowTexts(kPackages));
    }
}

TEST(Replay, ConnectionsOverlapAsCaptured)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const std::vector<Package> first = {kPump, kTank, kValve};
    const std::vector<Package> second = {kGauge, kBig};
    // The second connection starts between the first one's segments and ends after it.
    const fs::path a = WriteCapture(dir, "a", Segments(Concat(first), {27, 52}, 0.0), Ethernet(),
                                    40001);
    const fs::path b = WriteCapture(dir, "b", Segments(Concat(second), {26}, 0.15), Ethernet(),
                                    40002);
    const fs::path merged = dir / "merged.cap";
    ASSERT_EQ(Merge(merged, {a, b}).nExitCode, 0);
    Console console;
    ASSERT_TRUE(console.Start()) << console.process->Err();
    const CommandRun run = Replay(merged, {"--port", std::to_string(console.port)});
    EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "replayed 10.0.0.1:40001 -> 10.0.0.2:502: 76 bytes in "
                                        "3 segments, 3 packages\nreplayed 10.0.0.1:40002"))
        << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "packages sent: 5,")) << run.strOutput;
    // Times 0, 0.1, 0.2 for the first connection, 0.15 and 0.25 for the second.
    ExpectRows(console.Rows(5), RowTexts({kPump, kTank, kGauge, kValve, kBig}));
    ASSERT_TRUE(console.process->WaitErrContains("Status: Disconnected.", 10s));
    const std::string err = console.process->Err();
    const std::size_t nSecond = err.find("Client connected", err.find("Client connected") + 1);
    EXPECT_LT(nSecond, err.find("Status: Disconnected.")) << err;
}

TEST(Replay, AGapSkipsItsConnectionOnly)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const std::vector<Package> kept = {kGauge, kTank};
    const fs::path a = WriteCapture(dir, "a", Segments(Concat({kPump, kValve, kTank}), {27, 51}),
                                    Ethernet(), 40001);
    const fs::path holed = dir / "holed.cap";
    ASSERT_EQ(Editcap({a.string(), holed.string(), "2"}).nExitCode, 0);
    const fs::path b = WriteCapture(dir, "b", Segments(Concat(kept), {26}, 0.05), Ethernet(),
                                    40002);
    const fs::path merged = dir / "merged.cap";
    ASSERT_EQ(Merge(merged, {holed, b}).nExitCode, 0);
    Console console;
    ASSERT_TRUE(console.Start()) << console.process->Err();
    const CommandRun run = Replay(merged, {"--no-delay", "--port", std::to_string(console.port)});
    EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
    // The 24 bytes of the valve package, after the 27 of the pump package.
    EXPECT_TRUE(Contains(run.strOutput, "gap in 10.0.0.1:40001 -> 10.0.0.2:502: seq "))
        << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, " (24 bytes after byte 27 of the stream) not captured; "
                                        "connection skipped"))
        << run.strOutput;
    EXPECT_FALSE(Contains(run.strOutput, "replayed 10.0.0.1:40001")) << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "replayed 10.0.0.1:40002")) << run.strOutput;
    ExpectRows(console.Rows(kept.size()), RowTexts(kept));
}

TEST(Replay, UnusableFilesExitWith1)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const fs::path text = dir / "notes.txt";
    std::ofstream(text) << "not a capture\n";
    const fs::path capture = WriteCapture(dir, "c", MixedSegments(), Ethernet());
    struct Case {
        const char* pszName;
        fs::path path;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"a text file", text, {}, "tolvane-send: " + text.string() + ": cannot be read as a capture"},
        {"a missing file", dir / "missing.cap", {}, "No such file or directory"},
        {"no connection to the port", capture, {"--server-port", "503"},
         "no connection to port 503 in the capture"},
        {"a refused connection", capture, {"--port", std::to_string(Console::FreePort())},
         "Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const CommandRun run = Replay(c.path, c.args);
        EXPECT_EQ(run.nExitCode, 1) << run.strOutput;
        EXPECT_TRUE(Contains(run.strOutput, c.message)) << run.strOutput;
    }
}

TEST(Replay, BadReplayOptionsExitWith2)
{
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--replay", "x.cap", "--speed", "0"}, "--speed: \"0\""},
        {{"--replay", "x.cap", "--speed", "2", "--no-delay"}, "only one of --speed and --no-delay"},
        {{"--no-delay"}, "--no-delay needs --replay"},
        {{"--server-port", "502"}, "--server-port needs --replay"},
        {{"--replay", "x.cap", "--server-port", "0"}, "--server-port: \"0\""},
    };
    for (const auto& [args, pszMessage] : cases) {
        SCOPED_TRACE(args[args.size() - 1]);
        std::vector<std::string> all = {TOLVANE_SEND_PATH};
        all.insert(all.end(), args.begin(), args.end());
        const CommandRun run = RunCommand(all);
        EXPECT_EQ(run.nExitCode, 2) << run.strOutput;
        EXPECT_TRUE(Contains(run.strOutput, pszMessage)) << run.strOutput;
    }
}

TEST(Replay, HelpNamesTheReplayOptions)
{
    const CommandRun run = RunCommand({TOLVANE_SEND_PATH, "--help"});
    EXPECT_EQ(run.nExitCode, 0);
    for (const char* pszOption : {"--replay FILE", "--server-port N", "--speed X", "--no-delay"})
        EXPECT_TRUE(Contains(run.strOutput, pszOption)) << pszOption;
}

TEST(Replay, KeepsTheCapturedGapsUnlessToldNot)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const std::vector<Segment> segments = {{0, Encode(kPump)}, {1, Encode(kTank)}};
    const fs::path capture = WriteCapture(dir, "gap", segments, Ethernet());
    for (bool bNoDelay : {false, true}) {
        SCOPED_TRACE(bNoDelay ? "--no-delay" : "speed 1");
        Console console;
        ASSERT_TRUE(console.Start()) << console.process->Err();
        std::vector<std::string> args = {"--port", std::to_string(console.port)};
        if (bNoDelay)
            args.push_back("--no-delay");
        const auto start = std::chrono::steady_clock::now();
        const CommandRun run = Replay(capture, args);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
        if (bNoDelay)
            EXPECT_LT(elapsed, 500ms);
        else
            EXPECT_GE(elapsed, 900ms);
        ExpectRows(console.Rows(2), RowTexts({kPump, kTank}));
    }
}

TEST(Replay, AStreamThatDoesNotFrameSaysSo)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    Bytes stream = Concat({kPump, kTank});
    stream.resize(stream.size() - 1);
    const fs::path capture = WriteCapture(dir, "cut", Segments(stream, {20}), Ethernet());
    Console console;
    ASSERT_TRUE(console.Start()) << console.process->Err();
    const CommandRun run = Replay(capture, {"--no-delay", "--port", std::to_string(console.port)});
    EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "replayed 10.0.0.1:40000 -> 10.0.0.2:502: 51 bytes in 2 "
                                        "segments, 1 whole package, then 24 bytes that end no "
                                        "package\n"))
        << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "packages sent: 1,")) << run.strOutput;
}

TEST(Replay, ASynGivesTheStreamItsStart)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const std::vector<Segment> segments = MixedSegments();
    const fs::path whole = WriteCapture(dir, "whole", segments, Edited(AddSyn));
    const fs::path lost = WriteCapture(dir, "lost", segments, Edited(AddSynDropFirst));
    Console console;
    ASSERT_TRUE(console.Start()) << console.process->Err();
    const std::vector<std::string> args = {"--no-delay", "--port", std::to_string(console.port)};
    CommandRun run = Replay(whole, args);
    EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
    ExpectRows(console.Rows(kPackages.size()), RowTexts(kPackages));

    // Without its SYN the stream would seem to begin at the second segment.
    run = Replay(lost, args);
    EXPECT_EQ(run.nExitCode, 1) << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, " (10 bytes after byte 0 of the stream) not captured; "
                                        "connection skipped"))
        << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "no connection to port 502 left to replay"))
        << run.strOutput;
}

TEST(Replay, ANewSynOnTheSamePortsIsANewConnection)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const fs::path first =
        WriteCapture(dir, "first", Segments(Concat({kPump, kValve}), {27}), Edited(AddSynAndFin));
    const fs::path second =
        WriteCapture(dir, "second", Segments(Encode(kTank), {}, 0.5), Edited(AddSynAndFin));
    const fs::path merged = dir / "merged.cap";
    ASSERT_EQ(Merge(merged, {first, second}).nExitCode, 0);
    Console console;
    ASSERT_TRUE(console.Start()) << console.process->Err();
    const CommandRun run = Replay(merged, {"--speed", "2", "--port", std::to_string(console.port)});
    EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "10.0.0.1:40000 -> 10.0.0.2:502: 51 bytes in 2 segments, "
                                        "2 packages\nreplayed 10.0.0.1:40000 -> 10.0.0.2:502: "
                                        "25 bytes in 1 segment, 1 package\n"))
        << run.strOutput;
    ExpectRows(console.Rows(3), RowTexts({kPump, kValve, kTank}));
}

TEST(Replay, FragmentsAreSkippedWithANote)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const struct {
        LinkCase link;
        const char* pszNote;
    } cases[] = {
        {Edited(MakeSecondIPv4Fragment), "tolvane-send: IPv4 fragment from 10.0.0.1 skipped\n"},
        {Edited(MakeSecondIPv6Fragment, true),
         "tolvane-send: IPv6 fragment from [fd00::1] skipped\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszNote);
        const fs::path capture = WriteCapture(dir, "fragment", MixedSegments(), c.link);
        const CommandRun run = Replay(capture, {"--no-delay"});
        EXPECT_EQ(run.nExitCode, 1) << run.strOutput;
        EXPECT_TRUE(Contains(run.strOutput, c.pszNote)) << run.strOutput;
        EXPECT_TRUE(Contains(run.strOutput, "(17 bytes after byte 10 of the stream)"))
            << run.strOutput;
    }
}

TEST(Replay, TargetsTheCapturedServerPortUnlessTold)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    Console console;
    ASSERT_TRUE(console.Start()) << console.process->Err();
    const struct {
        const char* pszName;
        LinkCase link;
        LinkCase backLink;
        std::size_t nAnswer;
    } cases[] = {
        {"the port that receives most", Ethernet(), Ethernet(), 20},
        {"the port that the SYN went to", Edited(AddSyn), Edited(nullptr), 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const fs::path towards = WriteCapture(dir, "towards", MixedSegments(), c.link, 40000,
                                              console.port);
        const fs::path back = WriteCapture(dir, "back", Segments(Bytes(c.nAnswer, 0x55), {}, 0.05),
                                           c.backLink, console.port, 40000);
        const fs::path merged = dir / "merged.cap";
        ASSERT_EQ(Merge(merged, {towards, back}).nExitCode, 0);
        const std::size_t nRowsBefore = console.process->OutLines().size();
        const CommandRun run = Replay(merged, {"--no-delay"});
        EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
        const std::vector<std::string> rows = console.Rows(nRowsBefore + kPackages.size());
        ExpectRows(std::vector<std::string>(rows.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(nRowsBefore, rows.size())),
                                            rows.end()),
                   RowTexts(kPackages));
    }
}

TEST(Replay, CutAndMisleadingFramesAreLeftOut)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const LinkCase cases[] = {
        {"VLAN, IPv4 with options", {}, 1, {}, false, MangleVlan},
        {"IPv6 with extension headers", {}, 229, {}, true, MangleIPv6},
    };
    for (const LinkCase& link : cases) {
        SCOPED_TRACE(link.pszName);
        const fs::path capture = WriteCapture(dir, "mangled", MixedSegments(), link);
        const CommandRun run = Replay(capture, {"--no-delay", "--port", "9"});
        EXPECT_EQ(run.nExitCode, 1) << run.strOutput;
        EXPECT_TRUE(Contains(run.strOutput, "cut short by the capture")) << run.strOutput;
        EXPECT_TRUE(Contains(run.strOutput, "no TCP payload in the capture")) << run.strOutput;
    }
}

TEST(Replay, AServerThatClosesEarlyStopsThatConnection)
{
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const fs::path capture =
        WriteCapture(dir, "early", {{0, Encode(kPump)}, {0.3, Encode(kTank)}}, Ethernet());
    // Takes the first segment and closes.
    const int fdListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof addr;
    ASSERT_EQ(::bind(fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fdListen, 1), 0);
    ::getsockname(fdListen, reinterpret_cast<sockaddr*>(&addr), &nLen);
    std::thread server([fdListen] {
        const int fd = ::accept(fdListen, nullptr, nullptr);
        unsigned char buf[27];
        std::size_t nGot = 0;
        for (ssize_t n = 1; n > 0 && nGot < sizeof buf; nGot += static_cast<std::size_t>(n))
            n = ::recv(fd, buf + nGot, sizeof buf - nGot, 0);
        ::close(fd);
    });
    const CommandRun run = Replay(capture, {"--port", std::to_string(ntohs(addr.sin_port))});
    server.join();
    ::close(fdListen);
    EXPECT_EQ(run.nExitCode, 1) << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "stopped 10.0.0.1:40000 -> 10.0.0.2:502 after 27 of 52 "
                                        "bytes, 1 whole package\n"))
        << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "packages sent: 1,")) << run.strOutput;
    EXPECT_TRUE(Contains(run.strOutput, "(replaying 10.0.0.1:40000 -> 10.0.0.2:502): "))
        << run.strOutput;
}
