// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "protocol/PackageLayouts.h"
#include "session/SessionFilter.h"

struct sqlite3;
class SqliteDb;

// The layouts a session file keeps (`layouts(json, from_us)`), each in effect from its time
// on, so that a package shows the values it had when it came. Lives on the reader's thread,
// beside the reader's connection, whose filter function (kFieldFunction) it serves.
class SessionLayouts {
public:
    // Reads the table again when it has grown. A file without the table has no layouts.
    void Load(SqliteDb& db);
    // Makes kFieldFunction known to the reader's connection.
    bool Register(sqlite3* pDb);
    // Before a filter with field terms runs: the connections' senders, when a layout's
    // `when` asks for one.
    void LoadSenders(SqliteDb& db);

    bool IsEmpty() const { return m_sets.empty(); }
    // The layouts in effect at `nArrivalUs`, or null.
    std::shared_ptr<const PackageLayouts> At(std::int64_t nArrivalUs) const;
    // Every field name of every layout in the file, for the filter.
    std::vector<FilterField> Fields() const;

    // Whether `term` holds for the package, by the layout that applies to it.
    static bool TermHolds(const FieldTerm& term, const PackageLayout* pLayout, const PackageRecord& record);

private:
    struct InEffect {
        std::int64_t nFromUs = 0;
        std::shared_ptr<const PackageLayouts> layouts;
    };
    static void Call(struct sqlite3_context* pContext, int nArgs, struct sqlite3_value** ppArgs);
    static void CallValue(struct sqlite3_context* pContext, int nArgs, struct sqlite3_value** ppArgs);
    // The package of a call's arguments 2 to 6 in `buf` (kBufSize bytes), its layout or null.
    const PackageLayout* PackageOfArgs(struct sqlite3_value** ppArgs, unsigned char* pBuf,
                                       PackageRecord& record) const;

    std::vector<InEffect> m_sets;  // by nFromUs
    std::int64_t m_nRows = 0;
    bool m_bNeedsSender = false;
    std::unordered_map<std::uint64_t, PackageSender> m_senders;
};
