// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/TestPackages.h"

// Captures of the package stream for the replay and dissector tests: packages, the client's
// segments, text2pcap's files of every link type, and the capture tools run on them.
namespace pcap_files {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

struct Package {
    std::uint16_t type;
    std::string tag;
    std::uint16_t total;
    std::uint16_t current;
    Bytes data;
};

inline Bytes Encode(const Package& p)
{
    return MakePackage(p.type, p.tag, p.total, p.current, p.data);
}

inline Bytes Concat(const std::vector<Package>& packages)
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
inline std::string RowText(const Package& p)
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

inline std::string Hex(const Bytes& bytes, std::size_t nFrom, std::size_t nCount)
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
inline std::vector<Segment> Segments(const Bytes& stream, const std::vector<std::size_t>& cuts,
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
inline std::vector<Segment> MixedSegments()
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
inline CommandRun RunCommand(const std::vector<std::string>& args)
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

inline bool HaveTools()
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


// text2pcap's input: each frame as a hex dump, its time stamp on the line before.
inline void WriteHexDump(const fs::path& path, const std::vector<Segment>& frames)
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

inline std::vector<Bytes> ReadFrames(const fs::path& path)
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

inline void Put16(Bytes& bytes, std::size_t nAt, unsigned value)
{
    bytes[nAt] = static_cast<unsigned char>(value >> 8);
    bytes[nAt + 1] = static_cast<unsigned char>(value & 0xFF);
}

inline unsigned Get16(const Bytes& bytes, std::size_t nAt)
{
    return unsigned{bytes[nAt]} << 8 | bytes[nAt + 1];
}

// Four bytes of options (three no-operations and the end mark) after the 20-byte header.
inline void AddIPv4Options(std::vector<Segment>& frames)
{
    for (Segment& frame : frames) {
        Bytes& f = frame.payload;
        f.insert(f.begin() + 20, {1, 1, 1, 0});
        f[0] = 0x46;
        Put16(f, 2, Get16(f, 2) + 4);
    }
}

// A hop-by-hop and a destination options header, each padded to 8 bytes.
inline void AddIPv6Options(std::vector<Segment>& frames)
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
inline void AddSyn(std::vector<Segment>& frames)
{
    Bytes syn(frames[0].payload.begin(), frames[0].payload.begin() + 40);
    Put16(syn, 2, 40);
    const std::uint32_t seq = (std::uint32_t{Get16(syn, 24)} << 16 | Get16(syn, 26)) - 1;
    Put16(syn, 24, seq >> 16);
    Put16(syn, 26, seq & 0xFFFF);
    syn[33] = 0x02;
    frames.insert(frames.begin(), {frames[0].dSeconds, syn});
}

inline void AddSynAndFin(std::vector<Segment>& frames)
{
    AddSyn(frames);
    frames.back().payload[33] |= 0x01;
}

inline void AddSynDropFirst(std::vector<Segment>& frames)
{
    AddSyn(frames);
    frames.erase(frames.begin() + 1);
}

inline void MakeSecondIPv4Fragment(std::vector<Segment>& frames)
{
    frames[1].payload[6] |= 0x20;  // more fragments
}

// The second frame's TCP header moves behind a fragment header.
inline void MakeSecondIPv6Fragment(std::vector<Segment>& frames)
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

inline bool Text2Pcap(const fs::path& dump, const fs::path& out, std::vector<std::string> args)
{
    args.insert(args.begin(), {"/usr/bin/text2pcap", "-q", "-t", "%H:%M:%S.%f"});
    args.insert(args.end(), {dump.string(), out.string()});
    const CommandRun run = RunCommand(args);
    EXPECT_EQ(run.nExitCode, 0) << run.strOutput;
    return run.nExitCode == 0;
}

// Writes the client's segments of one connection from `srcPort` to `dstPort`.
inline fs::path WriteCapture(const TempDir& dir, const std::string& name,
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
inline void Mangle(std::vector<Segment>& frames, std::size_t nIpAt)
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

inline void MangleVlan(std::vector<Segment>& frames)
{
    AddIPv4Options(frames);
    for (Segment& frame : frames)
        frame.payload.insert(frame.payload.begin(), kVlan.begin(), kVlan.end());
    Mangle(frames, kVlan.size());
}

inline void MangleIPv6(std::vector<Segment>& frames)
{
    AddIPv6Options(frames);
    Mangle(frames, 0);
}

// Raw IPv4 frames edited by `edit`.
inline LinkCase Edited(void (*edit)(std::vector<Segment>& frames), bool bIPv6 = false)
{
    return {"edited", {}, bIPv6 ? 229 : 228, {}, bIPv6, edit};
}

inline const LinkCase& Ethernet()
{
    return kLinkCases[0];
}

inline CommandRun Merge(const fs::path& out, const std::vector<fs::path>& inputs,
                        bool bAppend = false, const std::string& format = "pcap")
{
    std::vector<std::string> args = {"/usr/bin/mergecap", "-F", format, "-w", out.string()};
    if (bAppend)
        args.push_back("-a");
    for (const fs::path& input : inputs)
        args.push_back(input.string());
    return RunCommand(args);
}

inline CommandRun Editcap(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"/usr/bin/editcap"};
    all.insert(all.end(), args.begin(), args.end());
    return RunCommand(all);
}

inline bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}
}  // namespace pcap_files
