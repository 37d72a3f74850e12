#pragma once

#include "RowTexts.h"

class WindowOps;

// Appends package rows to the package table of one worker run: at most 251 rows, the
// oldest dropped first, every cell rendered into `pTempBuf` just before it is set.
class PackageRowAppender {
public:
    explicit PackageRowAppender(WindowOps& ops) : m_ops(ops) {}

    // `buf` holds a whole package as ReadPackage left it; `pTempBuf` has kTextBufSize
    // wide characters.
    void Append(wchar_t* pTempBuf, int nPackageIndex, const unsigned char (&buf)[kBufSize]);

    int RowCount() const { return m_nRow; }

private:
    static constexpr int kLastRow = 250;

    WindowOps& m_ops;
    int m_nRow = 0;
};
