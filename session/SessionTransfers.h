// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "protocol/PackageHeader.h"
#include "session/SqliteDb.h"

struct SessionBatch;
struct SessionEvent;

// The `transfers` rows of the open connections, on the store's writer thread: a transfer's
// row is written when it begins and again after every batch that brought more of it, so that
// the file holds every transfer as far as it came. Each stream of a connection has at most
// one open transfer, so what is kept here is bounded by the streams of the open connections.
class SessionTransfers {
public:
    bool Prepare(SqliteDb& db);
    // `nSeq`: the package's seq in the file.
    void Package(const SessionBatch& batch, const SessionEvent& ev, std::int64_t nSeq);
    // The connection's transfers are forgotten after the next Write.
    void Closed(std::uint64_t nConnection) { m_closed.push_back(nConnection); }
    // The rows that changed since the last Write; false when one could not be written.
    bool Write();
    // The rows written since the last commit are not in the file after a rollback: their
    // transfers begin again at their next package that is kept.
    void Committed() { m_written.clear(); }
    void RolledBack();

private:
    using Key = std::pair<std::uint64_t, std::uint16_t>;  // connection, stream
    struct Transfer {
        std::uint32_t nTransfer = 0;
        std::uint16_t type = 0;
        std::uint16_t total = 0;
        unsigned char tag[kTagNameSize] = {};
        std::int64_t nFirstSeq = 0;
        std::int64_t nLastSeq = 0;
        std::uint32_t nReceived = 0;
        bool bComplete = false;
        bool bChanged = false;
    };

    bool WriteRow(std::uint64_t nConnection, const Transfer& transfer);

    std::map<Key, Transfer> m_open;
    std::vector<Key> m_changed;
    std::vector<std::pair<std::uint64_t, Transfer>> m_ended;  // before their rows were written
    std::vector<std::uint64_t> m_closed;
    std::vector<Key> m_written;
    SqliteStatement m_upsert;
};
