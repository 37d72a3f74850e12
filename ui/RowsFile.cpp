// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/RowsFile.h"

#include <cerrno>
#include <cstdio>

int WriteWholeFile(const std::string& path, std::string_view content)
{
    std::FILE* pFile = std::fopen(path.c_str(), "wb");
    if (pFile == nullptr)
        return errno;
    int nError = 0;
    if (std::fwrite(content.data(), 1, content.size(), pFile) != content.size())
        nError = errno;
    // Buffered bytes that cannot be written show up only here.
    if (std::fclose(pFile) != 0 && nError == 0)
        nError = errno;
    return nError;
}
