// SPDX-License-Identifier: GPL-3.0-or-later
// The pipe's own ceiling for the console's loads: COUNT lines of BYTES bytes each (the line
// break included), made once beforehand, written to standard output as fast as it takes
// them, in writes of about 256 KiB, and nothing else.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr std::size_t kWriteBytes = 256 * 1024;

bool WriteAll(const char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t nDone = ::write(STDOUT_FILENO, p, n);
        if (nDone < 0 && errno == EINTR)
            continue;
        if (nDone <= 0)
            return false;
        p += nDone;
        n -= static_cast<std::size_t>(nDone);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const long long nLines = argc == 3 ? std::atoll(argv[1]) : 0;
    const long long nBytes = argc == 3 ? std::atoll(argv[2]) : 0;
    if (nLines <= 0 || nBytes <= 0) {
        std::fprintf(stderr, "usage: tolvane-pipe-writer COUNT BYTES\n");
        return 2;
    }
    std::string line(static_cast<std::size_t>(nBytes - 1), 'x');
    line += '\n';
    const long long nPerWrite = std::max<long long>(1, static_cast<long long>(kWriteBytes) / nBytes);
    std::string block;
    for (long long i = 0; i < nPerWrite; ++i)
        block += line;
    for (long long nLeft = nLines; nLeft > 0; nLeft -= nPerWrite) {
        const long long nNow = std::min(nLeft, nPerWrite);
        if (!WriteAll(block.data(), static_cast<std::size_t>(nNow * nBytes)))
            return 1;
    }
    return 0;
}
