// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/SessionTransfers.h"

#include <cstring>
#include <limits>

#include "session/SessionQueue.h"

// Keeps the newest transfer of every stream in memory and writes its row again whenever a batch
// changed it. Package takes the batch's packages one by one and notes which streams changed; Write
// then puts those rows, and those of transfers replaced within the batch, through the one
// statement Prepare made. Write works inside the caller's transaction, so Committed or RolledBack
// must follow to settle the keys it wrote.
bool SessionTransfers::Prepare(SqliteDb& db)
{
    return m_upsert.Prepare(db, "INSERT OR REPLACE INTO transfers(connection, type, tag, total, "
                                "first_seq, last_seq, received, complete) VALUES(?,?,?,?,?,?,?,?)");
}

// A package whose transfer's first package was not kept (the store fell behind) begins its
// row itself.
void SessionTransfers::Package(const SessionBatch& batch, const SessionEvent& ev, std::int64_t nSeq)
{
    if (ev.check.nTransfer == 0)
        return;
    // A new entry has nTransfer 0, which was ruled out above, so it always takes the branch below.
    Transfer& transfer = m_open[Key{ev.nConnection, ev.check.nStream}];
    if (transfer.nTransfer != ev.check.nTransfer) {
        // If unchanged, the old transfer's last state already went out with an earlier Write.
        if (transfer.bChanged)  // ended within this batch
            m_ended.emplace_back(ev.nConnection, transfer);
        const bool bListed = transfer.bChanged;
        const PackageHeader header = DecodePackageHeader(batch.Data(ev));
        transfer = Transfer{};
        transfer.nTransfer = ev.check.nTransfer;
        transfer.type = header.type;
        transfer.total = header.totalPackages;
        std::memcpy(transfer.tag, header.tagName, kTagNameSize);
        transfer.nFirstSeq = nSeq;
        // The key stays listed once: when transfer 8 replaces a changed 7, 7 goes to m_ended and 8
        // inherits the flag.
        transfer.bChanged = bListed;
    }
    transfer.nLastSeq = nSeq;
    transfer.nReceived = ev.check.nTransferReceived;
    transfer.bComplete = ev.check.bTransferComplete;
    if (!transfer.bChanged) {
        transfer.bChanged = true;
        m_changed.push_back(Key{ev.nConnection, ev.check.nStream});
    }
}

bool SessionTransfers::Write()
{
    bool bOk = true;
    for (const auto& [nConnection, transfer] : m_ended)
        bOk = WriteRow(nConnection, transfer) && bOk;
    m_ended.clear();
    for (const Key& key : m_changed) {
        Transfer& transfer = m_open[key];
        transfer.bChanged = false;
        // WriteRow stands first so that one failed row does not skip the rest.
        bOk = WriteRow(key.first, transfer) && bOk;
        m_written.push_back(key);
    }
    m_changed.clear();
    constexpr auto kLastStream = std::numeric_limits<std::uint16_t>::max();
    // Keys sort by connection, then stream, so this range is the whole connection. Erasing before
    // the loop above would make m_open[key] create blank transfers.
    for (const std::uint64_t nConnection : m_closed)
        m_open.erase(m_open.lower_bound(Key{nConnection, 0}),
                     m_open.upper_bound(Key{nConnection, kLastStream}));
    m_closed.clear();
    return bOk;
}

void SessionTransfers::RolledBack()
{
    for (const Key& key : m_written)
        m_open.erase(key);
    m_written.clear();
}

bool SessionTransfers::WriteRow(std::uint64_t nConnection, const Transfer& transfer)
{
    m_upsert.Bind(1, static_cast<std::int64_t>(nConnection));
    m_upsert.Bind(2, std::int64_t{transfer.type});
    m_upsert.Bind(3, transfer.tag, kTagNameSize);
    m_upsert.Bind(4, std::int64_t{transfer.total});
    m_upsert.Bind(5, transfer.nFirstSeq);
    m_upsert.Bind(6, transfer.nLastSeq);
    m_upsert.Bind(7, std::int64_t{transfer.nReceived});
    m_upsert.Bind(8, std::int64_t{transfer.bComplete});
    m_upsert.Step();
    // Read before Reset, which clears the flag.
    const bool bOk = !m_upsert.Failed();
    m_upsert.Reset();
    return bOk;
}
