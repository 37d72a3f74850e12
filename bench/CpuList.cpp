// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/CpuList.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

// One entry of the list, "N" or "N-M", added to `set`.
bool AddCpuRange(const char*& p, cpu_set_t& set)
{
    // strtol leaves pEnd at its start when it finds no digits, which is how an empty entry or a
    // letter is told from the number 0.
    char* pEnd = nullptr;
    const long nFirst = std::strtol(p, &pEnd, 10);
    long nLast = nFirst;
    if (pEnd == p)
        return false;
    p = pEnd;
    if (*p == '-') {
        nLast = std::strtol(++p, &pEnd, 10);
        if (pEnd == p)
            return false;
        p = pEnd;
    }
    // This test comes before the first CPU_SET, so a refused entry such as "3-1" or "-1" adds
    // nothing to the set and no number reaches past the end of cpu_set_t.
    if (nFirst < 0 || nLast < nFirst || nLast >= CPU_SETSIZE)
        return false;
    for (long n = nFirst; n <= nLast; ++n)
        CPU_SET(static_cast<int>(n), &set);
    // A comma is stepped over and the terminator is not, which is what ends the caller's loop.
    // With "0-3,8" the first call leaves p at "8" and the second leaves it at the end of the
    // string.
    return *p == '\0' || *p++ == ',';
}

// CSenderCpus uses this set while g_bSenderCpus is true; a list that fails to parse turns the flag
// off again.
cpu_set_t g_senderCpus;
bool g_bSenderCpus = false;

bool ParseCpuList(const char* pszList, cpu_set_t& set, std::string& error)
{
    CPU_ZERO(&set);
    const char* p = pszList;
    while (*p != '\0') {
        if (!AddCpuRange(p, set)) {
            error = std::string("\"") + pszList + "\" is not a list of CPUs like 0-3,8";
            return false;
        }
    }
    if (CPU_COUNT(&set) == 0) {
        error = "the list of CPUs is empty";
        return false;
    }
    return true;
}

std::string ProcessorName()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string strLine;
    while (std::getline(cpuinfo, strLine)) {
        if (strLine.rfind("model name", 0) == 0 && strLine.find(':') != std::string::npos)
            return strLine.substr(strLine.find(':') + 2);
    }
    return "unknown processor";
}

}  // namespace

bool PinToCpus(const char* pszList, std::string& error)
{
    cpu_set_t set;
    if (!ParseCpuList(pszList, set, error))
        return false;
    // Pid 0 means the calling thread. Threads that already run keep their own mask, so this has to
    // be called before any are started.
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
        // Saved first, because building the message may itself change errno.
        const int nError = errno;
        error = std::string("sched_setaffinity ") + pszList + ": " + std::strerror(nError);
        return false;
    }
    return true;
}

bool SetSenderCpus(const char* pszList, std::string& error)
{
    g_bSenderCpus = ParseCpuList(pszList, g_senderCpus, error);
    return g_bSenderCpus;
}

CSenderCpus::CSenderCpus()
{
    // m_bSwitched becomes true only when the old mask was read and the new one was set, so the
    // destructor has a valid mask to put back.
    if (g_bSenderCpus && ::sched_getaffinity(0, sizeof m_saved, &m_saved) == 0)
        m_bSwitched = ::sched_setaffinity(0, sizeof g_senderCpus, &g_senderCpus) == 0;
}

CSenderCpus::~CSenderCpus()
{
    if (m_bSwitched)
        ::sched_setaffinity(0, sizeof m_saved, &m_saved);
}

std::string MachineSize()
{
    const double dMemoryGiB = static_cast<double>(sysconf(_SC_PHYS_PAGES))
                              * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0 * 1024.0);
    char szSize[256];
    std::snprintf(szSize, sizeof szSize, "%ld cores, %.1f GiB memory, %s", sysconf(_SC_NPROCESSORS_ONLN),
                  dMemoryGiB, ProcessorName().c_str());
    return szSize;
}
