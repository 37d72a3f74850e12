// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/SessionLayouts.h"

#include <sqlite3.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "protocol/LayoutValues.h"
#include "session/SqliteDb.h"

namespace {

// Answers SQL filter and graph queries about the values inside packages, decoding each package
// with the layouts in effect when it came. Load fills the time-sorted sets and notes whether a
// layout asks for a sender; LoadSenders relies on that note, so it has to come after Load. SQLite
// then runs Call or CallValue for a package: both let PackageOfArgs rebuild it in a stack buffer
// and find its layout through At, then decode the named field. The callbacks read the members
// without a lock, so loading and querying belong on one thread.
template <typename T>
bool Compare(const std::string& op, const T& a, const T& b)
{
    if (op == "=")
        return a == b;
    if (op == "!=")
        return a != b;
    if (op == "<")
        return a < b;
    if (op == "<=")
        return a <= b;
    if (op == ">")
        return a > b;
    return op == ">=" && a >= b;
}

// Brings integers and reals to one type, so that a single comparison with the typed number serves
// them all. Kinds other than Unsigned and Signed fall through to dReal, so callers check
// IsNumber() first.
double NumberOf(const FieldValue& value)
{
    switch (value.kind) {
    case FieldValue::Kind::Unsigned: return static_cast<double>(value.nUnsigned);
    case FieldValue::Kind::Signed: return static_cast<double>(value.nSigned);
    default: return value.dReal;
    }
}

// A null set reads as an empty list, which lets callers loop without a check. The empty vector is
// static because a reference to it is returned.
const std::vector<PackageLayout>& LayoutsOf(const std::shared_ptr<const PackageLayouts>& pLayouts)
{
    static const std::vector<PackageLayout> kNone;
    return pLayouts != nullptr ? pLayouts->Layouts() : kNone;
}

bool SenderFrom(std::string_view text, PackageSender& sender)
{
    const std::size_t nColon = text.rfind(':');
    in_addr addr{};
    if (nColon == std::string_view::npos ||
        inet_pton(AF_INET, std::string(text.substr(0, nColon)).c_str(), &addr) != 1)
        return false;
    sender.nAddress = ntohl(addr.s_addr);
    sender.nPort = static_cast<std::uint16_t>(std::atoi(std::string(text.substr(nColon + 1)).c_str()));
    return true;
}

}  // namespace

void SessionLayouts::Load(SqliteDb& db)
{
    SqliteStatement count(db, "SELECT count(*) FROM layouts");
    // The row count alone decides whether to read again, so an unchanged table costs one small
    // query. A missing table leaves the statement invalid and ends here too, with the sets as they
    // were.
    if (!count.IsValid() || !count.Step() || count.Int(0) == m_nRows)
        return;
    m_sets.clear();
    m_bNeedsSender = false;
    // At searches by binary search and needs this order. Of two rows with the same from_us the
    // later rowid comes last and is the one At finds.
    SqliteStatement rows(db, "SELECT json, from_us FROM layouts ORDER BY from_us, rowid");
    while (rows.Step()) {
        auto pLayouts = std::make_shared<PackageLayouts>();
        std::string error;
        // A text this program wrote parses again; an empty one ends the layouts before it.
        if (!pLayouts->Parse(std::string(rows.Text(0)), "session", error))
            pLayouts.reset();
        for (const PackageLayout& layout : LayoutsOf(pLayouts))
            m_bNeedsSender = m_bNeedsSender || layout.when.bSender;
        // A set that did not parse is kept as null rather than skipped: it still ends the range of
        // the set before it, and At returns null for its time.
        m_sets.push_back({rows.Int(1), std::move(pLayouts)});
    }
    m_nRows = count.Int(0);
}

void SessionLayouts::LoadSenders(SqliteDb& db)
{
    if (!m_bNeedsSender)
        return;
    SqliteStatement rows(db, "SELECT connection, sender FROM connections");
    while (rows.Step()) {
        PackageSender sender;
        // A connection whose sender text cannot be read gets no entry, and PackageOfArgs then
        // leaves the record's sender at its default.
        if (SenderFrom(rows.Text(1), sender))
            m_senders[static_cast<std::uint64_t>(rows.Int(0))] = sender;
    }
}

std::shared_ptr<const PackageLayouts> SessionLayouts::At(std::int64_t nArrivalUs) const
{
    // Finds the first set that starts after the time; the one before it is in effect. With sets
    // from 100 and 200, time 150 gives the first, 200 gives the second and 99 gives null.
    const auto it = std::upper_bound(m_sets.begin(), m_sets.end(), nArrivalUs,
                                     [](std::int64_t n, const InEffect& set) { return n < set.nFromUs; });
    if (it == m_sets.begin())
        return nullptr;
    const auto& pLayouts = std::prev(it)->layouts;
    return pLayouts != nullptr && !pLayouts->IsEmpty() ? pLayouts : nullptr;
}

std::vector<FilterField> SessionLayouts::Fields() const
{
    std::vector<FilterField> fields;
    for (const InEffect& set : m_sets) {
        for (const PackageLayout& layout : LayoutsOf(set.layouts)) {
            for (const LayoutField& field : layout.fields) {
                // A number with names for its values can also be asked for by word, so it does not
                // count as a plain number.
                const bool bNumberOnly = field.IsNumber() && field.names.empty();
                auto it = std::find_if(fields.begin(), fields.end(),
                                       [&](const FilterField& f) { return f.name == field.name; });
                if (it == fields.end())
                    fields.push_back({field.name, bNumberOnly});
                else
                    it->bNumberOnly = it->bNumberOnly && bNumberOnly;
            }
        }
    }
    return fields;
}

// A package without a layout, without the field or with no decodable value fails the term whatever
// the operator, so temp!=30 does not hold for a package that has no temp.
bool SessionLayouts::TermHolds(const FieldTerm& term, const PackageLayout* pLayout, const PackageRecord& record)
{
    if (pLayout == nullptr)
        return false;
    const auto field = std::find_if(pLayout->fields.begin(), pLayout->fields.end(),
                                    [&](const LayoutField& f) { return f.name == term.name; });
    if (field == pLayout->fields.end())
        return false;
    const FieldValue value = DecodeField(*field, record.Data(), record.KeptDataLength());
    if (value.kind == FieldValue::Kind::None)
        return false;
    if (value.IsNumber() && term.op != "~")
        return term.bNumber && Compare(term.op, NumberOf(value), term.dNumber);
    // A named field compares its number with a number, its word with a word.
    if (value.kind == FieldValue::Kind::Name && term.bNumber && term.op != "~")
        return Compare(term.op, static_cast<double>(value.nInteger), term.dNumber);
    // As shown, without the unit: a text escaped, a number as its digits.
    static const LayoutField kNoUnit;
    const std::string shown = value.kind == FieldValue::Kind::Text ? FieldValueText(*field, value)
                              : value.IsNumber()                    ? FieldValueText(kNoUnit, value)
                                                                    : value.text;
    // Hex digits in either case.
    std::string wanted = term.value;
    if (value.kind == FieldValue::Kind::Hex)
        std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The search runs on the shown form, so temp~3 holds for 30 and for 13.
    if (term.op == "~")
        return shown.find(wanted) != std::string::npos;
    // Text is ordered byte by byte, not by numeric value: a text field holding "10" is less than
    // "9".
    return Compare<std::string_view>(term.op, shown, wanted);
}

void SessionLayouts::Call(sqlite3_context* pContext, int nArgs, sqlite3_value** ppArgs)
{
    const auto* pThis = static_cast<const SessionLayouts*>(sqlite3_user_data(pContext));
    // SQLite gives back the pointer only when it was bound under the same type name; a plain SQL
    // value in its place yields null and ends in the error below.
    const auto* pTerm = static_cast<const FieldTerm*>(sqlite3_value_pointer(ppArgs[0], kFieldTermType));
    if (pTerm == nullptr || nArgs != 6) {
        sqlite3_result_error(pContext, "a field term is bound by the filter only", -1);
        return;
    }
    // Zeroed, because PackageOfArgs writes just the bytes it has: a tag shorter than its field is
    // then followed by zeros.
    unsigned char buf[kBufSize] = {};
    PackageRecord record;
    const PackageLayout* pLayout = pThis->PackageOfArgs(ppArgs, buf, record);
    sqlite3_result_int(pContext, pLayout != nullptr && TermHolds(*pTerm, pLayout, record) ? 1 : 0);
}

// Rebuilds the bytes of a package from its columns so that Match and DecodeField can read them as
// they would a received one. The record points into `pBuf`, which therefore has to outlive it.
const PackageLayout* SessionLayouts::PackageOfArgs(sqlite3_value** ppArgs, unsigned char* pBuf,
                                                   PackageRecord& record) const
{
    const std::shared_ptr<const PackageLayouts> pLayouts = At(sqlite3_value_int64(ppArgs[1]));
    if (pLayouts == nullptr)
        return nullptr;
    // The header as it came and the kept data, as the layouts match and read them.
    const auto nType = static_cast<std::uint16_t>(sqlite3_value_int(ppArgs[2]));
    // Low byte first: type 0x0102 is stored as 02 01. The length at 22 and 23 is written the same
    // way.
    pBuf[0] = static_cast<unsigned char>(nType);
    pBuf[1] = static_cast<unsigned char>(nType >> 8);
    // Cut to the room in the header, so that an overlong column cannot run into the fields behind
    // the tag. The data is cut to the buffer in the same way.
    const auto nTag = std::min<std::size_t>(static_cast<std::size_t>(sqlite3_value_bytes(ppArgs[3])), kTagNameSize);
    if (nTag > 0)
        std::memcpy(pBuf + 2, sqlite3_value_blob(ppArgs[3]), nTag);
    const auto nData = std::min<std::size_t>(static_cast<std::size_t>(sqlite3_value_bytes(ppArgs[4])), kMaxDataInBuf);
    if (nData > 0)
        std::memcpy(pBuf + kHeaderSize, sqlite3_value_blob(ppArgs[4]), nData);
    // The length written is that of the bytes copied, after the cut, so the header agrees with
    // what the buffer holds.
    pBuf[22] = static_cast<unsigned char>(nData);
    pBuf[23] = static_cast<unsigned char>(nData >> 8);
    record.pBytes = pBuf;
    if (const auto it = m_senders.find(static_cast<std::uint64_t>(sqlite3_value_int64(ppArgs[5])));
        it != m_senders.end())
        record.sender = it->second;
    // Kept alive by the sets, which do not change while a statement runs.
    return pLayouts->Match(record);
}

// NULL stands for no number, whether the layout, the field or the number is missing. SQL's count()
// and total() pass over NULL, so such packages do not weigh on the graph's values.
void SessionLayouts::CallValue(sqlite3_context* pContext, int nArgs, sqlite3_value** ppArgs)
{
    const auto* pThis = static_cast<const SessionLayouts*>(sqlite3_user_data(pContext));
    const auto* pszName = reinterpret_cast<const char*>(sqlite3_value_text(ppArgs[0]));
    unsigned char buf[kBufSize] = {};
    PackageRecord record;
    const PackageLayout* pLayout = nArgs == 6 && pszName != nullptr ? pThis->PackageOfArgs(ppArgs, buf, record) : nullptr;
    if (pLayout == nullptr) {
        sqlite3_result_null(pContext);
        return;
    }
    const auto field = std::find_if(pLayout->fields.begin(), pLayout->fields.end(),
                                    [&](const LayoutField& f) { return f.name == pszName; });
    const FieldValue value = field != pLayout->fields.end()
                                 ? DecodeField(*field, record.Data(), record.KeptDataLength())
                                 : FieldValue{};
    // A number is returned as a double whatever its kind, and a named field as its integer when it
    // has one. Texts, hex and words without an integer give NULL.
    if (value.IsNumber())
        sqlite3_result_double(pContext, NumberOf(value));
    else if (value.kind == FieldValue::Kind::Name && value.bInteger)
        sqlite3_result_double(pContext, static_cast<double>(value.nInteger));
    else
        sqlite3_result_null(pContext);
}

bool SessionLayouts::Register(sqlite3* pDb)
{
    // SQLite keeps `this` as the user data and hands it to both callbacks, so the object must stay
    // at its address for as long as the connection can run them. No destructor is passed: SQLite
    // does not own it.
    return sqlite3_create_function_v2(pDb, kFieldFunction, 6, SQLITE_UTF8, this,
                                      &SessionLayouts::Call, nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_create_function_v2(pDb, kValueFunction, 6, SQLITE_UTF8, this,
                                      &SessionLayouts::CallValue, nullptr, nullptr, nullptr) == SQLITE_OK;
}
