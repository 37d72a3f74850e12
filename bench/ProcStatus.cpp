// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/ProcStatus.h"

#include <cstdio>
#include <cstring>

long ReadProcStatusKb(const char* pszField)
{
    std::FILE* pFile = std::fopen("/proc/self/status", "r");
    if (pFile == nullptr)
        return -1;
    const std::size_t nFieldLen = std::strlen(pszField);
    char szLine[256];
    long nKb = -1;
    while (std::fgets(szLine, sizeof szLine, pFile) != nullptr) {
        // Requiring the colon keeps a name from matching a longer one that starts the same way.
        if (std::strncmp(szLine, pszField, nFieldLen) == 0 && szLine[nFieldLen] == ':') {
            std::sscanf(szLine + nFieldLen + 1, "%ld", &nKb);
            break;
        }
    }
    std::fclose(pFile);
    return nKb;
}
