// SPDX-License-Identifier: GPL-3.0-or-later
// Replay under load: tolvane-send --replay over captures written here, into a server of its
// own that reads and drops everything; reports each run's time and peak resident memory
// against its target. Not a test: run it by hand, e.g. ./build/tolvane-replay-bench --large.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/DrainServer.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Raw-IP frames from 10.0.0.1 to 10.0.0.2:502.
class CaptureWriter {
public:
    explicit CaptureWriter(const fs::path& path) : m_out(path, std::ios::binary)
    {
        // The pcap file header as six words in host byte order: the magic number for microsecond
        // timestamps, version 2.4 (on a little-endian machine the low half, 2, comes first), two
        // zero fields, the longest frame, and link type 101 for raw IP.
        const std::uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 101};
        m_out.write(reinterpret_cast<const char*>(header), sizeof header);
    }

    // Writes one frame with a 20-byte IPv4 header and a 20-byte TCP header, neither with options.
    // The IP length field has 16 bits, so a payload may hold at most 65495 bytes. Both checksums
    // stay zero.
    void Frame(double dSeconds, std::uint16_t port, std::uint32_t seq, unsigned char flags,
               const unsigned char* pPayload, std::size_t nPayload)
    {
        unsigned char f[40] = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 1,
                               10, 0, 0, 2, 0, 0, 0x01, 0xF6, 0, 0, 0, 0, 0, 0, 0, 0,
                               0x50, flags, 0xFF, 0xFF, 0, 0, 0, 0};
        const std::size_t nTotal = 40 + nPayload;
        // Header fields are big-endian: a payload of 61000 gives 61040, 0xEE70, stored as EE 70.
        f[2] = static_cast<unsigned char>(nTotal >> 8);
        f[3] = static_cast<unsigned char>(nTotal);
        f[20] = static_cast<unsigned char>(port >> 8);
        f[21] = static_cast<unsigned char>(port);
        for (int i = 0; i < 4; ++i)
            f[24 + i] = static_cast<unsigned char>(seq >> (24 - 8 * i));
        // Rounding to whole microseconds before the split keeps the second part below 1000000: 1.5
        // s becomes 1500000 and is stored as 1 and 500000.
        const auto nUs = static_cast<std::uint64_t>(std::llround(dSeconds * 1e6));
        // The captured and the original length are equal because no frame is cut short.
        const std::uint32_t record[4] = {static_cast<std::uint32_t>(nUs / 1000000),
                                         static_cast<std::uint32_t>(nUs % 1000000),
                                         static_cast<std::uint32_t>(nTotal),
                                         static_cast<std::uint32_t>(nTotal)};
        m_out.write(reinterpret_cast<const char*>(record), sizeof record);
        m_out.write(reinterpret_cast<const char*>(f), sizeof f);
        m_out.write(reinterpret_cast<const char*>(pPayload), static_cast<std::streamsize>(nPayload));
    }

private:
    std::ofstream m_out;
};

// Packages of `nData` data bytes, back to back, `nBytes` in all.
Bytes PackageStream(std::size_t nBytes, std::uint16_t nData)
{
    Bytes stream;
    for (std::uint16_t n = 0; stream.size() < nBytes; ++n) {
        // Zero-filled, so the six tag characters copied below are followed by zeros and the fields
        // not set here stay 0. The data length goes in little-endian: 1000 is E8 03.
        Bytes package(24 + nData, 0);
        package[0] = 1;
        std::memcpy(package.data() + 2, "replay", 6);
        package[20] = static_cast<unsigned char>(n);
        package[22] = static_cast<unsigned char>(nData);
        package[23] = static_cast<unsigned char>(nData >> 8);
        stream.insert(stream.end(), package.begin(), package.end());
    }
    // Cuts the last package when nBytes is not a multiple of the package size. 2048 bytes hold
    // exactly two packages of 1024, while 2520000 bytes end inside the 2461st.
    stream.resize(nBytes);
    return stream;
}

// One connection of one-byte segments, in order or the last first.
void WriteOneByteSegments(const fs::path& path, std::size_t nSegments, bool bReversed)
{
    CaptureWriter out(path);
    const Bytes stream = PackageStream(nSegments, 1);
    // The SYN uses up one sequence number, so with 999 here the first data byte is 1000.
    out.Frame(0, 40000, 999, 0x02, nullptr, 0);
    for (std::size_t k = 0; k < nSegments; ++k) {
        // Only the order in the file changes; each byte keeps the sequence number of its place in
        // the stream. Three segments reversed are written as 1002, 1001, 1000, which the reader
        // has to put back in order.
        const std::size_t i = bReversed ? nSegments - 1 - k : k;
        out.Frame(0.001, 40000, static_cast<std::uint32_t>(1000 + i), 0x18, &stream[i], 1);
    }
}

// `nConnections` connections one after another, each of `nBytes` in segments of `nSegment`.
void WriteConnections(const fs::path& path, int nConnections, std::size_t nBytes,
                      std::size_t nSegment, double dGap)
{
    CaptureWriter out(path);
    const Bytes stream = PackageStream(nBytes, 1000);
    for (int c = 0; c < nConnections; ++c) {
        // Ports run from 1024 to 61023 and repeat only after 60000 connections, so within the runs
        // below each connection has its own.
        const auto port = static_cast<std::uint16_t>(1024 + c % 60000);
        const double dAt = dGap * c;
        std::uint32_t seq = 1000;
        out.Frame(dAt, port, seq - 1, 0x02, nullptr, 0);
        for (std::size_t i = 0; i < stream.size(); i += nSegment) {
            // The last segment takes what is left: 2520000 bytes in segments of 61000 make 41 full
            // ones and one of 19000.
            const std::size_t n = std::min(nSegment, stream.size() - i);
            out.Frame(dAt, port, seq, 0x18, stream.data() + i, n);
            seq += static_cast<std::uint32_t>(n);
        }
        // The FIN carries the sequence number just after the last data byte. It closes this
        // connection before the next one begins in the file.
        out.Frame(dAt, port, seq, 0x11, nullptr, 0);
    }
}

// nExitCode stays -1 when the child did not exit by itself, for example when a signal ended it.
struct RunResult {
    int nExitCode = -1;
    double dSeconds = 0;
    long nMaxRssKiB = 0;
};

RunResult RunReplay(const std::string& sendPath, const fs::path& capture, std::uint16_t port,
                    std::vector<std::string> extra)
{
    std::vector<std::string> args = {sendPath, "--replay", capture.string(), "--port",
                                     std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the exec. It
    // is built before the fork to leave the child little to do.
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Started before the fork, so the time includes starting the program as well as the replay.
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child's output is dropped so that it does not mix with the report. Exit code 127
        // means that the program could not be executed.
        const int fd = ::open("/dev/null", O_WRONLY);
        ::dup2(fd, 1);
        ::dup2(fd, 2);  // the exit code is reported
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int nStatus = 0;
    // wait4 reports the usage of this one child, whereas getrusage would give the largest peak
    // among all children so far. Linux counts ru_maxrss in KiB.
    rusage usage{};
    ::wait4(pid, &nStatus, 0, &usage);
    RunResult result;
    result.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.nExitCode = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    result.nMaxRssKiB = usage.ru_maxrss;
    return result;
}

void Report(const char* pszLoad, const RunResult& r, const std::string& target, bool bMet)
{
    std::printf("%-44s exit %d  %7.2f s  %8.1f MB  %s %s\n", pszLoad, r.nExitCode, r.dSeconds,
                static_cast<double>(r.nMaxRssKiB) / 1024.0, target.c_str(),
                bMet ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv)
{
    bool bLarge = false;
    std::string sendPath = (fs::path(argv[0]).parent_path() / "tolvane-send").string();
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--large")
            bLarge = true;
        else if (std::string(argv[i]) == "--send" && i + 1 < argc)
            sendPath = argv[++i];
    }
    const TempDir temp("tolvane-replay-bench");
    if (temp.Path().empty())
        return 1;
    const fs::path& dir = temp.Path();
    DrainServer server(1024);
    server.Start();
    WriteOneByteSegments(dir / "forward.pcap", 150000, false);
    WriteOneByteSegments(dir / "reversed.pcap", 150000, true);
    const RunResult forward = RunReplay(sendPath, dir / "forward.pcap", server.Port(), {"--no-delay"});
    const RunResult reversed = RunReplay(sendPath, dir / "reversed.pcap", server.Port(), {"--no-delay"});
    Report("150 000 one-byte segments, in order", forward, "-", true);
    Report("150 000 one-byte segments, last first", reversed, "at most 2x in order",
           reversed.dSeconds <= 2 * forward.dSeconds);
    WriteConnections(dir / "many.pcap", 20000, 2048, 2048, 0.0001);
    const RunResult many = RunReplay(sendPath, dir / "many.pcap", server.Port(), {});
    Report("20 000 connections one after another", many, "under 100 MB",
           many.nMaxRssKiB < 100 * 1024);
    if (bLarge) {
        WriteConnections(dir / "large.pcap", 400, 2520000, 61000, 0.001);
        const RunResult large = RunReplay(sendPath, dir / "large.pcap", server.Port(), {});
        Report("1 GB capture, 400 connections", large, "under 300 MB",
               large.nMaxRssKiB < 300 * 1024);
    }
    return 0;
}
