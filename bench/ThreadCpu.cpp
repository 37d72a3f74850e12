// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/ThreadCpu.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Fields 14 and 15 of /proc/self/task/<tid>/stat, counted after the command name, which is
// in parentheses and may itself hold spaces.
double ReadThreadCpu(const char* pszTid)
{
    const std::string strPath = std::string("/proc/self/task/") + pszTid + "/stat";
    std::FILE* pFile = std::fopen(strPath.c_str(), "r");
    if (pFile == nullptr)
        return 0;
    char szLine[1024] = {};
    const bool bRead = std::fgets(szLine, sizeof szLine, pFile) != nullptr;
    std::fclose(pFile);
    // The last parenthesis is taken because the name may contain some itself. Two characters on is
    // field 3, and the format skips eleven fields to reach 14.
    const char* pFields = bRead ? std::strrchr(szLine, ')') : nullptr;
    unsigned long nUser = 0;
    unsigned long nSystem = 0;
    if (pFields == nullptr
        || std::sscanf(pFields + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &nUser, &nSystem) != 2)
        return 0;
    // Clock ticks to seconds: 250 ticks at 100 per second are 2.5.
    return static_cast<double>(nUser + nSystem) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

std::map<int, double> ThreadCpuSeconds()
{
    std::map<int, double> cpu;
    DIR* pDir = ::opendir("/proc/self/task");
    if (pDir == nullptr)
        return cpu;
    while (const dirent* pEntry = ::readdir(pDir)) {
        // Skips "." and "..". A thread that ends before its file is opened is entered with 0.
        if (pEntry->d_name[0] != '.')
            cpu[std::atoi(pEntry->d_name)] = ReadThreadCpu(pEntry->d_name);
    }
    ::closedir(pDir);
    return cpu;
}

int CurrentThreadId()
{
    // The kernel's id, the same number that names the thread's directory, so it works as a key
    // into the map above.
    return static_cast<int>(::syscall(SYS_gettid));
}
