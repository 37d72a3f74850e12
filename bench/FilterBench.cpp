// SPDX-License-Identifier: GPL-3.0-or-later
// How long the History's filter takes over a session of many kept packages: terms on the
// layouts' fields, which the reader's SQL function decodes package by package, beside terms
// on the tag and sender, which SQLite answers alone. Not a test: run build/tolvane-filter-bench
// [packages] (1 000 000 by default).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "protocol/PackageHeader.h"
#include "protocol/PackageRecord.h"
#include "session/SessionFilter.h"
#include "session/SessionReader.h"
#include "session/SessionStore.h"

namespace {

using Clock = std::chrono::steady_clock;

// The offsets here and the bytes written by MakePackage belong together: temp in data bytes 0 and
// 1, state in byte 2, serial in bytes 3 to 10. With the scale of 0.1 a raw 305 stands for 30.5.
constexpr const char* kLayouts = R"({"layouts": [
    {"when": {"type": 3, "tag": "pump"}, "fields": [
        {"name": "temp", "at": 0, "as": "i16le", "scale": 0.1, "unit": "C"},
        {"name": "state", "at": 2, "as": "u8", "names": {"0": "off", "1": "on", "2": "fault"}},
        {"name": "serial", "at": 3, "as": "text:8"}]}]})";

// Every other package a pump's reading, the rest of other types; 16 data bytes each.
void MakePackage(std::vector<unsigned char>& bytes, long long n)
{
    PackageHeader header;
    // Package 4 gets type 3 and tag "pump", package 5 gets type 5 and "tag5". Package 3 has type 3
    // as well, but its tag "tag3" keeps it out of the layout.
    header.type = static_cast<std::uint16_t>(n % 2 == 0 ? 3 : n % 7);
    std::snprintf(reinterpret_cast<char*>(header.tagName), kTagNameSize, n % 2 == 0 ? "pump" : "tag%lld", n % 50);
    header.dataLength = 16;
    EncodePackageHeader(header, bytes.data());
    const int nTemp = static_cast<int>(n % 500);
    // Low byte first, as i16le asks: 499 is 0x01F3 and is stored as F3 01.
    bytes[kHeaderSize] = static_cast<unsigned char>(nTemp);
    bytes[kHeaderSize + 1] = static_cast<unsigned char>(nTemp >> 8);
    bytes[kHeaderSize + 2] = static_cast<unsigned char>(n % 3);
    // Eight characters and the terminator, hence the 9; the remainder by 1000000 keeps the number
    // at six digits. Package 26 gives "AB000026". The terminator falls on data byte 11, and bytes
    // 12 to 15 stay zero from the vector's construction.
    std::snprintf(reinterpret_cast<char*>(bytes.data() + kHeaderSize + 3), 9, "%c%c%06lld",
                  'A' + static_cast<int>(n % 26), 'A' + static_cast<int>(n / 26 % 26), n % 1000000);
}

bool FillSession(const std::string& path, long long nPackages)
{
    SessionStore store;
    if (!store.Start(path))
        return false;
    store.LayoutsInEffect(kLayouts, 0);
    // The ids 1 to 8 are the ones that n % 8 + 1 yields below. Connection 1 has port 40001, so the
    // sender filter in main picks one package in eight.
    for (std::uint64_t c = 1; c <= 8; ++c)
        store.Opened(c, PackageSender{0x7F000001, static_cast<std::uint16_t>(40000 + c)}, 0);
    std::vector<unsigned char> bytes(kHeaderSize + 16);
    for (long long n = 0; n < nPackages; ++n) {
        // Producing faster than the store writes would fill the queue, so the loop sleeps until it
        // has drained below half.
        while (store.QueueHalfFull())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        MakePackage(bytes, n);
        PackageRecord record;
        record.nPackageIndex = static_cast<int>(n + 1);
        record.nConnection = static_cast<std::uint64_t>(n % 8 + 1);
        record.nArrivalUs = 1766300000000000 + n;
        record.pBytes = bytes.data();
        store.Package(record);
    }
    // The count is read after Stop, when the store has finished. A single package not kept fails
    // the run, since the filters would then search fewer packages than the report says.
    return store.Stop() && store.NotKept() == 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    const long long nPackages = argc > 1 ? std::atoll(argv[1]) : 1000000;
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char szDir[] = "/tmp/tolvane-filter-bench-XXXXXX";
    if (::mkdtemp(szDir) == nullptr)
        return 1;
    const std::string path = std::string(szDir) + "/history.sqlite";
    // Failures from here on are collected in nExit instead of returning, so that control still
    // reaches the removal of the directory.
    int nExit = 0;
    if (!FillSession(path, nPackages)) {
        std::fprintf(stderr, "tolvane-filter-bench: the session could not be written\n");
        nExit = 1;
    }
    SessionReader reader;
    if (nExit == 0 && !reader.Open(path)) {
        std::fprintf(stderr, "tolvane-filter-bench: %s\n", reader.LastError().c_str());
        nExit = 1;
    }
    std::printf("| filter | packages | passed | seconds | target |\n|---|---:|---:|---:|---|\n");
    for (const char* pszFilter : {"temp>30", "state=fault", "serial~AB", "temp>30 state=fault", "tag=pump",
                                  "sender=127.0.0.1:40001"}) {
        if (nExit != 0)
            break;
        // The time covers parsing the filter as well as finding and collecting the matches.
        const Clock::time_point tStart = Clock::now();
        SessionFilter filter;
        FilterError error;
        std::vector<std::int64_t> seqs;
        // The parser is given the layouts' fields so that it can resolve names such as temp.
        // Either half may fail, so the message prints both error texts.
        if (!ParseSessionFilter(pszFilter, filter, error, reader.Layouts().Fields()) ||
            !reader.MatchingSeqs(filter, 0, seqs)) {
            std::fprintf(stderr, "tolvane-filter-bench: %s: %s%s\n", pszFilter, error.reason.c_str(),
                         reader.LastError().c_str());
            nExit = 1;
            break;
        }
        const double dSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
        // Filters with a term on a layout field are held to one second; the tag and sender filters
        // are there for comparison and show "-". A missed target is printed but leaves the exit
        // code at 0.
        const bool bField = filter.fields.size() > 0;
        std::printf("| %s | %lld | %zu | %.3f | %s |\n", pszFilter, nPackages, seqs.size(), dSeconds,
                    bField ? (dSeconds <= 1.0 ? "<= 1 s met" : "<= 1 s MISSED") : "-");
    }
    // With an error_code a failed removal does not throw, and the result of the run stands.
    std::error_code ec;
    std::filesystem::remove_all(szDir, ec);
    return nExit;
}
