#include "bench/HistoryKept.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "protocol/PackageHeader.h"
#include "protocol/PackageRecord.h"
#include "session/SessionStore.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Different data and tag in every package, as a device's readings would be; a few senders.
void MakePackage(std::vector<unsigned char>& bytes, long long n, int nDataBytes)
{
    PackageHeader header;
    header.type = static_cast<std::uint16_t>(n % 7);
    std::snprintf(reinterpret_cast<char*>(header.tagName), kTagNameSize, "tag%lld", n % 50);
    header.totalPackages = 100;
    header.currentPackage = static_cast<std::uint16_t>(n % 100);
    header.dataLength = static_cast<std::uint16_t>(nDataBytes);
    EncodePackageHeader(header, bytes.data());
    for (int i = 0; i < nDataBytes; ++i)
        bytes[kHeaderSize + static_cast<std::size_t>(i)] = static_cast<unsigned char>(n * 31 + i);
}

}  // namespace

HistoryKeptResult RunHistoryKept(int nDataBytes, long long nPackages, double dTarget)
{
    HistoryKeptResult result{false, nDataBytes, nPackages, 0, 0, dTarget};
    const TempDir dir("tolvane-bench");
    if (dir.Path().empty())
        return result;
    const std::string path = (dir / "history.sqlite").string();
    SessionStore store;
    if (store.Start(path)) {
        for (std::uint64_t c = 1; c <= 8; ++c)
            store.Opened(c, PackageSender{0x7F000001, static_cast<std::uint16_t>(40000 + c)}, 0);
        std::vector<unsigned char> bytes(kHeaderSize + static_cast<std::size_t>(nDataBytes));
        const Clock::time_point tStart = Clock::now();
        for (long long n = 0; n < nPackages; ++n) {
            while (store.QueueHalfFull())
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            MakePackage(bytes, n, nDataBytes);
            PackageRecord record;
            record.nPackageIndex = static_cast<int>(n + 1);
            record.nConnection = static_cast<std::uint64_t>(n % 8 + 1);
            record.nArrivalUs = 1766300000000000 + n;
            record.pBytes = bytes.data();
            store.Package(record);
        }
        result.bOk = store.Stop();
        const double dSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
        result.dPerSecond = dSeconds > 0 ? static_cast<double>(nPackages) / dSeconds : 0;
        result.nNotKept = store.NotKept();
    }
    return result;
}

void PrintHistoryKept(const HistoryKeptResult& r)
{
    const bool bMet = r.bOk && r.nNotKept == 0 && r.dPerSecond >= r.dTarget;
    std::printf("history kept, %d B: %lld packages, %.0f packages/s kept, %llu not kept "
                "(target >= %.0f: %s)\n",
                r.nDataBytes, r.nPackages, r.dPerSecond, static_cast<unsigned long long>(r.nNotKept),
                r.dTarget, bMet ? "met" : "MISSED");
}
