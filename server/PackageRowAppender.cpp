#include "PackageRowAppender.h"

#include <string_view>

#include "RowTexts.h"
#include "WindowOps.h"

void PackageRowAppender::Append(wchar_t* pTempBuf, int nPackageIndex,
                                const unsigned char (&buf)[kBufSize])
{
    const PackageHeader header = DecodePackageHeader(buf);
    if (m_nRow > kLastRow) {
        m_ops.DeleteItem(0);
        m_nRow = kLastRow;
    }
    m_ops.InsertItem(m_nRow);
    for (int nColumn = 0; nColumn < kColumnCount; ++nColumn) {
        const std::size_t nLen =
            RenderPackageCell(pTempBuf, nColumn, nPackageIndex, header, buf + kHeaderSize);
        m_ops.SetPackageCell(std::wstring_view(pTempBuf, nLen), m_nRow, nColumn);
    }
    m_ops.ScrollOneRow(m_nRow == 0);
    ++m_nRow;
}
