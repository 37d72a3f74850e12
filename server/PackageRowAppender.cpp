// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/PackageRowAppender.h"

void PackageRowAppender::Append(const PackageRecord& record, PackageRowPlace place)
{
    place.bDropOldest = m_nRows == kMaxPackageRows;
    place.bFirstRow = m_nRows == 0;
    m_ops.AppendPackageRow(record, place);
    if (!place.bDropOldest)
        ++m_nRows;
}
