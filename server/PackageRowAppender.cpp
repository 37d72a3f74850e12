#include "server/PackageRowAppender.h"

void PackageRowAppender::Append(const PackageRecord& record)
{
    PackageRowPlace place;
    if (m_nRow > kLastRow) {
        place.bDropOldest = true;
        m_nRow = kLastRow;
    }
    place.nRow = m_nRow;
    place.bFirstRow = m_nRow == 0;
    m_ops.AppendPackageRow(record, place);
    ++m_nRow;
}
