// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/PackageRowAppender.h"

// Counts rows to decide each one's place.
void PackageRowAppender::Append(const PackageRecord& record)
{
    m_ops.AppendPackageRow(record, Place());
}

PackageRowPlace PackageRowAppender::Place()
{
    PackageRowPlace place;
    place.bDropOldest = m_nRows == kMaxPackageRows;
    place.bFirstRow = m_nRows == 0;
    // The count stops at the cap, so every later row drops one.
    if (!place.bDropOldest)
        ++m_nRows;
    return place;
}
