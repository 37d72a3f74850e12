// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"

// Small pieces shared by the fault and soak tests.
namespace fault {

using Bytes = std::vector<unsigned char>;

// Runs the test in a fresh empty directory, so "Error.log" is the test's own.
using ::TempCwd;

// The message of every entry in ./Error.log, in order; entries are "MM/DD HH:MM:SS text\n\n".
inline std::vector<std::string> ErrorLogMessages()
{
    constexpr std::string_view kStampShape = "00/00 00:00:00 ";
    const auto isEntry = [&](const std::string& line) {
        if (line.size() < kStampShape.size())
            return false;
        for (std::size_t i = 0; i < kStampShape.size(); ++i) {
            const bool bDigit = line[i] >= '0' && line[i] <= '9';
            if (kStampShape[i] == '0' ? !bDigit : line[i] != kStampShape[i])
                return false;
        }
        return true;
    };
    std::ifstream in("Error.log");
    std::vector<std::string> messages;
    for (std::string line; std::getline(in, line);) {
        if (isEntry(line))
            messages.push_back(line.substr(kStampShape.size()));
    }
    return messages;
}

// CPU time of this process, every thread, user and system.
inline std::chrono::milliseconds ProcessCpuTime()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto us = [](const timeval& tv) { return tv.tv_sec * 1000000L + tv.tv_usec; };
    return std::chrono::milliseconds((us(usage.ru_utime) + us(usage.ru_stime)) / 1000);
}

// Polls `pred` until it holds or `timeout` passes; returns the last verdict.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A count from the environment, for runs that want more or less than the default.
inline long CountFromEnv(const char* pszName, long nDefault)
{
    const char* psz = std::getenv(pszName);
    return psz != nullptr && std::atol(psz) > 0 ? std::atol(psz) : nDefault;
}

// Sanitizers make every step several times slower; tests scale their loads down with this.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace fault
