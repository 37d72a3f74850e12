// SPDX-License-Identifier: GPL-3.0-or-later
#include "sender/SendSummary.h"

#include <algorithm>
#include <cstdio>

namespace {

// Nearest-rank percentile of sorted samples.
std::uint32_t Percentile(const std::vector<std::uint32_t>& sorted, double dFraction)
{
    // Rounds the rank up and then makes it a zero-based index. For 250 samples and 0.99 the
    // product is 247.5, so the rank is 248 and the index 247. Four samples at 0.5 give index 1,
    // the lower middle one. The samples must not be empty.
    std::size_t nRank = static_cast<std::size_t>(dFraction * static_cast<double>(sorted.size()));
    if (static_cast<double>(nRank) < dFraction * static_cast<double>(sorted.size()))
        ++nRank;
    return sorted[std::max<std::size_t>(nRank, 1) - 1];
}

}  // namespace

std::string SendSummary(const std::vector<std::unique_ptr<SendClient>>& clients,
                        SendClock::time_point start, bool bLatency)
{
    std::vector<const ClientResult*> results;
    for (const auto& pClient : clients)
        results.push_back(&pClient->Result());
    return SendSummary(results, start, bLatency);
}

std::string SendSummary(const std::vector<const ClientResult*>& results,
                        SendClock::time_point start, bool bLatency)
{
    std::uint64_t nSent = 0, nResponseBytes = 0;
    // Starting from start keeps the duration from going negative, and makes it 0 when there are no
    // results; the rate below is then printed as 0.
    SendClock::time_point finished = start;
    std::vector<std::uint32_t> latencies;
    for (const ClientResult* pResult : results) {
        const ClientResult& result = *pResult;
        nSent += result.nSent;
        nResponseBytes += result.nResponseBytes;
        finished = std::max(finished, result.finished);
        latencies.insert(latencies.end(), result.latenciesUs.begin(), result.latenciesUs.end());
    }
    const double dSeconds = std::chrono::duration<double>(finished - start).count();
    char szLine[256];
    // Responses are counted from bytes, ten to each, with the remainder dropped: 25 bytes print as
    // 2.
    int n = std::snprintf(szLine, sizeof szLine,
                          "packages sent: %llu, seconds: %.3f, packages/s: %.0f, "
                          "responses received: %llu",
                          static_cast<unsigned long long>(nSent), dSeconds,
                          dSeconds > 0 ? static_cast<double>(nSent) / dSeconds : 0.0,
                          static_cast<unsigned long long>(nResponseBytes / 10));
    if (bLatency && !latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        // Continues at n, the length of the first part, and so overwrites its terminator.
        std::snprintf(szLine + n, sizeof szLine - static_cast<std::size_t>(n),
                      ", latency median: %u us, p99: %u us", Percentile(latencies, 0.5),
                      Percentile(latencies, 0.99));
    }
    return szLine;
}
