// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/SessionBatchTable.h"

#include <sqlite3.h>

#include <cstdint>

#include "protocol/PackageHeader.h"
#include "protocol/PackageRecord.h"
#include "session/SessionQueue.h"

namespace {

// Shows the packages of a batch held in memory to SQLite as a read-only table, so that one SELECT
// can walk them. Register gives SQLite the module with the SessionBatchTable as its context, and
// Connect keeps that pointer in the table object. Set lists the package events, and a scan then
// runs through Open, Filter, Eof, Column and Next with nothing but a row number as its state.
// Column reads straight from the batch without copying, so Set comes before the select, and batch
// and list stay unchanged until it has been stepped.
struct BatchVtab {
    // First member, so that the sqlite3_vtab pointer SQLite hands back can be cast to the whole
    // struct; BatchCursor relies on the same.
    sqlite3_vtab base{};
    SessionBatchTable* pTable = nullptr;
};

struct BatchCursor {
    sqlite3_vtab_cursor base{};
    std::size_t nRow = 0;
};

const SessionBatchTable& TableOf(sqlite3_vtab_cursor* pCursor)
{
    return *reinterpret_cast<BatchVtab*>(pCursor->pVtab)->pTable;
}

int Connect(sqlite3* pDb, void* pAux, int, const char* const*, sqlite3_vtab** ppVtab, char**)
{
    // The order here gives the column numbers that Column switches on, from seq as 0 to missing as
    // 11; change both together.
    const int nResult = sqlite3_declare_vtab(
        pDb, "CREATE TABLE x(seq, connection, row_index, arrival_us, type, tag, total, current, "
             "data_length, data, check_result, missing)");
    if (nResult != SQLITE_OK)
        return nResult;
    auto* pVtab = new BatchVtab;
    pVtab->pTable = static_cast<SessionBatchTable*>(pAux);
    *ppVtab = &pVtab->base;
    return SQLITE_OK;
}

int Disconnect(sqlite3_vtab* pVtab)
{
    delete reinterpret_cast<BatchVtab*>(pVtab);
    return SQLITE_OK;
}

int BestIndex(sqlite3_vtab*, sqlite3_index_info* pInfo)
{
    // No constraint is taken over, so SQLite tests any WHERE itself and a scan runs through the
    // whole list.
    pInfo->estimatedCost = 1000;
    return SQLITE_OK;
}

int Open(sqlite3_vtab*, sqlite3_vtab_cursor** ppCursor)
{
    *ppCursor = &(new BatchCursor)->base;
    return SQLITE_OK;
}

int Close(sqlite3_vtab_cursor* pCursor)
{
    delete reinterpret_cast<BatchCursor*>(pCursor);
    return SQLITE_OK;
}

int Filter(sqlite3_vtab_cursor* pCursor, int, const char*, int, sqlite3_value**)
{
    // SQLite can start a scan again on an open cursor, so the rewind belongs here and not in Open.
    reinterpret_cast<BatchCursor*>(pCursor)->nRow = 0;
    return SQLITE_OK;
}

int Next(sqlite3_vtab_cursor* pCursor)
{
    ++reinterpret_cast<BatchCursor*>(pCursor)->nRow;
    return SQLITE_OK;
}

int Eof(sqlite3_vtab_cursor* pCursor)
{
    return reinterpret_cast<BatchCursor*>(pCursor)->nRow >= TableOf(pCursor).m_packages.size();
}

int Column(sqlite3_vtab_cursor* pCursor, sqlite3_context* pContext, int nColumn)
{
    const SessionBatchTable& table = TableOf(pCursor);
    const SessionEvent& ev = *table.m_packages[reinterpret_cast<BatchCursor*>(pCursor)->nRow];
    const unsigned char* pBytes = table.m_pBatch->Data(ev);
    switch (nColumn) {
    // With a shift of 5, the event with seq 105 is listed as 100.
    case 0: sqlite3_result_int64(pContext, ev.nSeq - table.m_nSeqShift); break;
    case 1: sqlite3_result_int64(pContext, static_cast<std::int64_t>(ev.nConnection)); break;
    case 2: sqlite3_result_int64(pContext, ev.nRowIndex); break;
    case 3: sqlite3_result_int64(pContext, ev.nTimeUs); break;
    case 4: sqlite3_result_int64(pContext, DecodePackageHeader(pBytes).type); break;
    case 5: sqlite3_result_blob(pContext, pBytes + kTagNameOffset, kTagNameSize, SQLITE_STATIC); break;
    case 6: sqlite3_result_int64(pContext, DecodePackageHeader(pBytes).totalPackages); break;
    case 7: sqlite3_result_int64(pContext, DecodePackageHeader(pBytes).currentPackage); break;
    case 8: sqlite3_result_int64(pContext, DecodePackageHeader(pBytes).dataLength); break;
    case 10:
        if (ev.check.result == CheckResult::None)
            sqlite3_result_null(pContext);
        else
            sqlite3_result_text(pContext, CheckResultText(ev.check.result), -1, SQLITE_STATIC);
        break;
    case 11: sqlite3_result_int64(pContext, ev.check.nMissing); break;
    // Column 9, the data after the header. The subtraction counts on an event of at least
    // kHeaderSize bytes.
    default:
        // An empty blob stays a blob, not NULL.
        sqlite3_result_blob64(pContext, ev.nDataSize > kHeaderSize ? pBytes + kHeaderSize : pBytes,
                              ev.nDataSize - kHeaderSize, SQLITE_STATIC);
    }
    return SQLITE_OK;
}

int Rowid(sqlite3_vtab_cursor* pCursor, sqlite3_int64* pRowid)
{
    *pRowid = static_cast<sqlite3_int64>(reinterpret_cast<BatchCursor*>(pCursor)->nRow);
    return SQLITE_OK;
}

// Eponymous only: there is no CREATE VIRTUAL TABLE for it, and nothing of it in the file.
const sqlite3_module kModule = {.iVersion = 0, .xCreate = nullptr, .xConnect = Connect,
                                 .xBestIndex = BestIndex, .xDisconnect = Disconnect,
                                 .xDestroy = nullptr, .xOpen = Open, .xClose = Close,
                                 .xFilter = Filter, .xNext = Next, .xEof = Eof,
                                 .xColumn = Column, .xRowid = Rowid, .xUpdate = nullptr,
                                 .xBegin = nullptr, .xSync = nullptr, .xCommit = nullptr,
                                 .xRollback = nullptr, .xFindFunction = nullptr,
                                 .xRename = nullptr, .xSavepoint = nullptr,
                                 .xRelease = nullptr, .xRollbackTo = nullptr,
                                 .xShadowName = nullptr};

}  // namespace

bool SessionBatchTable::Register(sqlite3* pDb)
{
    // The null destructor leaves this object to its owner, which must keep it for as long as the
    // connection can use the module.
    return sqlite3_create_module_v2(pDb, "session_batch", &kModule, this, nullptr) == SQLITE_OK;
}

void SessionBatchTable::Set(const SessionBatch& batch, std::int64_t nSeqShift)
{
    m_pBatch = &batch;
    m_nSeqShift = nSeqShift;
    // clear keeps the vector's memory, so later batches of similar size need no new allocation.
    m_packages.clear();
    for (const SessionEvent& ev : batch.events)
        if (ev.kind == SessionEvent::Kind::Package)
            m_packages.push_back(&ev);
}
