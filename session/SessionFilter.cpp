// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/SessionFilter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "protocol/PackageCheck.h"
#include "protocol/PackageHeader.h"

namespace {

// Turns a line of search terms into a WHERE condition with question marks and the values to bind
// to them. ParseSessionFilter splits the text at blanks outside quotes, joins hex bytes that stand
// apart and hands the tokens one by one to FilterBuilder, whose Add picks a method by field name.
// Those methods end in Fragment, which links the conditions with AND and applies a waiting not.
// Typed values go into the value list and not into the SQL, in the order of the question marks.
// The first error stops the parse, empties the filter and gives the token's place.
struct Token {
    std::string text;  // quotes taken out
    std::size_t nBegin = 0;
    std::size_t nLength = 0;
};

// nBegin and nLength measure the text as typed, quotes included, so that an error can be marked in
// it: tag="a b" type=1 gives tag=a b at 0 with length 9 and type=1 at 10 with length 6. A quote
// left open runs to the end of the text.
std::vector<Token> SplitTerms(std::string_view text)
{
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        Token token{{}, i, 0};
        bool bQuoted = false;
        for (; i < text.size() && (bQuoted || !std::isspace(static_cast<unsigned char>(text[i]))); ++i) {
            if (text[i] == '"')
                bQuoted = !bQuoted;
            else
                token.text += text[i];
        }
        token.nLength = i - token.nBegin;
        tokens.push_back(token);
    }
    return tokens;
}

bool IsHexBytes(std::string_view text)
{
    // Pairs of digits only: 0AFF passes, 0AF does not. HexBytes depends on this test, since
    // std::stoi throws on text without a digit.
    return !text.empty() && text.size() % 2 == 0 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// "data~0A FF" and "data=0A FF": the bytes after the first may stand apart.
void JoinDataBytes(std::vector<Token>& tokens)
{
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!tokens[i].text.starts_with("data~") && !tokens[i].text.starts_with("data="))
            continue;
        // data~0A FF type=1 becomes data~0AFF and type=1. The joining stops at the first token
        // that is not whole bytes in hex; a word such as beef after a data term is taken as bytes
        // too.
        while (i + 1 < tokens.size() && IsHexBytes(tokens[i + 1].text)) {
            tokens[i].text += tokens[i + 1].text;
            tokens[i].nLength = tokens[i + 1].nBegin + tokens[i + 1].nLength - tokens[i].nBegin;
            tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
    }
}

struct Term {
    std::string name;
    std::string op;
    std::string value;
};

// Two-character operators stand first: SplitTerm takes the first match, and < before <= would read
// length<=5 as < with the value =5.
constexpr std::array<std::string_view, 7> kOperators = {"!=", "<=", ">=", "=", "<", ">", "~"};

bool SplitTerm(const std::string& text, Term& term)
{
    // The first operator character ends the name, so text~a=b has the name text and the value a=b.
    const std::size_t nOp = text.find_first_of("=<>!~");
    if (nOp == std::string::npos || nOp == 0)
        return false;
    term.name = text.substr(0, nOp);
    std::transform(term.name.begin(), term.name.end(), term.name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view op : kOperators) {
        if (text.compare(nOp, op.size(), op) == 0) {
            term.op = op;
            break;
        }
    }
    term.value = text.substr(nOp + term.op.size());
    // Empty when a ! has no = after it, as in a!b.
    return !term.op.empty();
}

// Maps a name the user types to the column it tests. The column goes into the SQL as it stands,
// and its p. needs a query that calls packages p.
struct NumberField {
    std::string_view name;
    const char* pszColumn;
};

constexpr NumberField kNumberFields[] = {
    {"seq", "p.seq"},         {"connection", "p.connection"}, {"index", "p.row_index"},
    {"type", "p.type"},       {"total", "p.total"},           {"current", "p.current"},
    {"length", "p.data_length"},
};

// Collects the WHERE fragments and their values, and the first error.
class FilterBuilder {
public:
    // Keeps references only, so the filter, the error and the fields must outlive the builder.
    FilterBuilder(SessionFilter& filter, FilterError& error, const std::vector<FilterField>& fields)
        : m_filter(filter), m_error(error), m_fields(fields)
    {
    }

    bool Add(const Token& token);
    // "not" before a term: the next term must not hold.
    bool Negate(const Token& token);
    // A "not" with no term after it.
    bool Finish();

private:
    bool Fail(const Token& token, std::string reason);
    void Fragment(const std::string& sql, std::vector<FilterValue> values);
    // Tags and data are bound as blobs because SQLite finds no blob equal to a text, and instr
    // compares byte by byte only when both sides are blobs.
    static FilterValue Blob(std::string bytes) { return {FilterValue::Kind::Blob, 0, std::move(bytes)}; }
    static FilterValue Text(std::string text) { return {FilterValue::Kind::Text, 0, std::move(text)}; }

    bool AddNumber(const Token& token, const Term& term, const char* pszColumn);
    bool AddNumberList(const Token& token, const Term& term, const char* pszColumn);
    bool SenderFragment(const Token& token, const std::string& value, bool bNot, std::string& sql,
                        std::vector<FilterValue>& values);
    bool AddTag(const Token& token, const Term& term);
    bool AddSender(const Token& token, const Term& term);
    bool AddData(const Token& token, const Term& term, bool bHex);
    bool AddWord(const Token& token);
    bool AddCheck(const Token& token, const Term& term);
    bool AddTransfer(const Token& token, const Term& term);
    bool AddField(const Token& token, const Term& term, const FilterField& field);
    std::string UnknownField(const Term& term) const;

    SessionFilter& m_filter;
    FilterError& m_error;
    const std::vector<FilterField>& m_fields;
    bool m_bNegated = false;
    Token m_negatedAt;
};

// "a,b,c": the parts, empty ones among them.
std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t nStart = 0;
    for (std::size_t nComma = text.find(','); ; nComma = text.find(',', nStart)) {
        // At the last part nComma is npos and substr stops at the end of the text. 1,,2 gives 1,
        // an empty part and 2; the empty one then fails as a number or an address.
        parts.push_back(text.substr(nStart, nComma - nStart));
        if (nComma == std::string::npos)
            break;
        nStart = nComma + 1;
    }
    return parts;
}

// Two in a row cancel.
bool FilterBuilder::Negate(const Token& token)
{
    m_bNegated = !m_bNegated;
    m_negatedAt = token;
    return true;
}

bool FilterBuilder::Finish()
{
    // Fragment clears the flag once a term has used it, so it is still set here only when no term
    // followed, as in type=1 not.
    return !m_bNegated || Fail(m_negatedAt, "not needs a term after it, as in not tag=pump");
}

// Gives false so that a caller can report and leave in one statement.
bool FilterBuilder::Fail(const Token& token, std::string reason)
{
    m_error = FilterError{token.nBegin, token.nLength, std::move(reason)};
    return false;
}

void FilterBuilder::Fragment(const std::string& sql, std::vector<FilterValue> values)
{
    if (!m_filter.where.empty())
        m_filter.where += " AND ";
    // The brackets keep a fragment's own OR together under AND and NOT: not pump type=1 becomes
    // NOT (instr(...) > 0 OR instr(...) > 0) AND (p.type = ?). The flag is cleared next, so that a
    // not covers one term.
    m_filter.where += (m_bNegated ? "NOT (" : "(") + sql + ")";
    m_bNegated = false;
    for (FilterValue& value : values)
        m_filter.values.push_back(std::move(value));
}

bool FilterBuilder::Add(const Token& token)
{
    Term term;
    // Without an operator character the token is a word to look for; with one that cannot be
    // split, such as =5, it is an error.
    if (!SplitTerm(token.text, term))
        return token.text.find_first_of("=<>!~") == std::string::npos ? AddWord(token)
                                                                       : Fail(token, "a term reads name=value, as in tag=pump");
    // tag="" ends here as well, since the quotes are already gone.
    if (term.value.empty())
        return Fail(token, term.name + " needs a value after " + term.op);
    for (const NumberField& field : kNumberFields) {
        if (term.name == field.name)
            return AddNumber(token, term, field.pszColumn);
    }
    if (term.name == "tag")
        return AddTag(token, term);
    if (term.name == "sender")
        return AddSender(token, term);
    if (term.name == "data" || term.name == "text")
        return AddData(token, term, term.name == "data");
    if (term.name == "check")
        return AddCheck(token, term);
    if (term.name == "transfer")
        return AddTransfer(token, term);
    // Looked up last, so a layout field named like a built-in one, such as type, is out of reach
    // here.
    for (const FilterField& field : m_fields) {
        if (term.name == field.name)
            return AddField(token, term, field);
    }
    return Fail(token, UnknownField(term));
}

std::string FilterBuilder::UnknownField(const Term& term) const
{
    std::string reason = "unknown field '" + term.name +
                         "'; fields are seq, connection, sender, index, type, tag, total, "
                         "current, length, data, text, check and transfer";
    for (std::size_t i = 0; i < m_fields.size(); ++i)
        reason += (i == 0 ? ", and the layouts' " : ", ") + m_fields[i].name;
    return reason;
}

bool ParseNumber(const std::string& text, std::int64_t& nValue)
{
    // from_chars takes no 0x, so it is skipped and the base set: 0x1F gives 31. A bare 0x is read
    // as decimal and refused at the x.
    const bool bHex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* pBegin = text.data() + (bHex ? 2 : 0);
    const char* pEnd = text.data() + text.size();
    const auto result = std::from_chars(pBegin, pEnd, nValue, bHex ? 16 : 10);
    // The whole text has to be used up, so 12a fails, and so does a number beyond 64 bits.
    return result.ec == std::errc() && result.ptr == pEnd;
}

bool FilterBuilder::AddNumber(const Token& token, const Term& term, const char* pszColumn)
{
    if (term.op == "~")
        return Fail(token, term.name + " is a number: use =, !=, <, <=, > or >=");
    if (term.value.find(',') != std::string::npos)
        return AddNumberList(token, term, pszColumn);
    std::int64_t nValue = 0;
    if (!ParseNumber(term.value, nValue))
        return Fail(token, "'" + term.value + "' is not a number");
    Fragment(std::string(pszColumn) + " " + term.op + " ?", {{FilterValue::Kind::Int, nValue, {}}});
    return true;
}

// "type=1,2": one of them; "type!=1,2": none of them.
bool FilterBuilder::AddNumberList(const Token& token, const Term& term, const char* pszColumn)
{
    if (term.op != "=" && term.op != "!=")
        return Fail(token, "a list takes = or !=, as in " + term.name + "=1,2");
    std::vector<FilterValue> values;
    std::string marks;
    for (const std::string& part : SplitList(term.value)) {
        std::int64_t nValue = 0;
        if (!ParseNumber(part, nValue))
            return Fail(token, "'" + part + "' is not a number");
        values.push_back({FilterValue::Kind::Int, nValue, {}});
        // One mark for each value: type=1,2 ends as p.type IN (?,?).
        marks += marks.empty() ? "?" : ",?";
    }
    Fragment(std::string(pszColumn) + (term.op == "!=" ? " NOT IN (" : " IN (") + marks + ")",
             std::move(values));
    return true;
}

bool FilterBuilder::AddTag(const Token& token, const Term& term)
{
    if (term.value.size() > kTagNameSize)
        return Fail(token, "a tag has at most 16 bytes");
    if (term.op == "~") {
        Fragment("instr(p.tag, ?) > 0", {Blob(term.value)});
        return true;
    }
    if (term.op != "=" && term.op != "!=")
        return Fail(token, "tag takes =, != or ~");
    // The tag's 16 bytes as they came: the name and zero bytes after it.
    std::string padded = term.value;
    // pump becomes its 4 letters and 12 zero bytes; unpadded it would equal no tag stored at full
    // length.
    padded.resize(kTagNameSize, '\0');
    Fragment("p.tag " + term.op + " ?", {Blob(padded)});
    return true;
}

// "sender=a,b": any of them; "sender!=a,b": none of them.
bool FilterBuilder::AddSender(const Token& token, const Term& term)
{
    if (term.op != "=" && term.op != "!=")
        return Fail(token, "sender takes = or !=");
    const bool bNot = term.op == "!=";
    std::string sql;
    std::vector<FilterValue> values;
    for (const std::string& part : SplitList(term.value)) {
        std::string one;
        if (!SenderFragment(token, part, bNot, one, values))
            return false;
        // Joined with AND for !=, because with OR a connection from a would pass by not being from
        // b.
        sql += (sql.empty() ? "" : bNot ? " AND " : " OR ") + one;
    }
    Fragment(sql, std::move(values));
    return true;
}

// "[::1]:5000", "[::1]" or "::1" for IPv6, "127.0.0.2:5000" or "127.0.0.2" for IPv4.
bool FilterBuilder::SenderFragment(const Token& token, const std::string& text, bool bNot,
                                   std::string& sql, std::vector<FilterValue>& values)
{
    const std::string_view value = text;
    std::string address;
    std::string_view port;
    bool bPort = false;
    // One colon means IPv4 with a port, two or more an IPv6 address. Without a colon find and
    // rfind both give npos and count as equal.
    const bool bIPv6 = !value.empty() && (value.front() == '[' || value.find(':') != value.rfind(':'));
    if (bIPv6) {
        const bool bBracket = value.front() == '[';
        const std::size_t nClose = bBracket ? value.find(']') : value.npos;
        // In [::1]:5000 the closing bracket is at 4, so plain is ::1 and the rest :5000.
        const std::string plain(bBracket ? value.substr(1, nClose == value.npos ? value.npos : nClose - 1)
                                         : value);
        in6_addr addr6{};
        char szText[INET6_ADDRSTRLEN] = {};
        if ((bBracket && nClose == value.npos) || inet_pton(AF_INET6, plain.c_str(), &addr6) != 1)
            return Fail(token, "'" + plain + "' is not an IPv6 address");
        // Written back from the binary form, so that 0:0:0:0:0:0:0:1 and ::1 search for the same
        // text.
        inet_ntop(AF_INET6, &addr6, szText, sizeof szText);
        address = "[" + std::string(szText) + "]";
        const std::string_view rest = bBracket ? value.substr(nClose + 1) : std::string_view();
        bPort = !rest.empty();
        if (bPort && rest.front() != ':')
            return Fail(token, "'" + std::string(rest) + "' is not a port");
        port = bPort ? rest.substr(1) : rest;
    } else {
        const std::size_t nColon = value.find(':');
        address = std::string(value.substr(0, nColon));
        in_addr addr{};
        if (inet_pton(AF_INET, address.c_str(), &addr) != 1)
            return Fail(token, "'" + address + "' is not an IPv4 address");
        bPort = nColon != std::string_view::npos;
        port = bPort ? value.substr(nColon + 1) : std::string_view();
    }
    const char* pszNot = bNot ? "NOT " : "";
    if (bPort) {
        std::int64_t nPort = 0;
        if (!ParseNumber(std::string(port), nPort) || nPort < 0 || nPort > 65535)
            return Fail(token, "'" + std::string(port) + "' is not a port");
        sql = std::string("p.connection ") + pszNot + "IN (SELECT connection FROM connections WHERE sender = ?)";
        // The port is written from its number, so 0x1388 and 05000 both look for :5000.
        values.push_back(Text(address + ":" + std::to_string(nPort)));
        return true;
    }
    // Every port of the address: the texts from "a.b.c.d:" up to "a.b.c.d;" (';' follows ':').
    sql = std::string("p.connection ") + pszNot +
          "IN (SELECT connection FROM connections WHERE sender > ? AND sender < ?)";
    values.push_back(Text(address + ":"));
    values.push_back(Text(address + ";"));
    return true;
}

std::string HexBytes(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

bool FilterBuilder::AddData(const Token& token, const Term& term, bool bHex)
{
    if (term.op != "~" && term.op != "=")
        return Fail(token, term.name + " takes ~ (anywhere in the data) or = (the whole data)");
    if (bHex && !IsHexBytes(term.value))
        return Fail(token, "'" + term.value + "' is not bytes in hex, as in data~0A FF");
    const std::string bytes = bHex ? HexBytes(term.value) : term.value;
    Fragment(term.op == "~" ? "instr(p.data, ?) > 0" : "p.data = ?", {Blob(bytes)});
    return true;
}

// A package of a file from before the checks has no result: neither = nor != lets it through.
bool FilterBuilder::AddCheck(const Token& token, const Term& term)
{
    if (term.op != "=" && term.op != "!=")
        return Fail(token, "check takes = or !=");
    // Only tests the word; what is bound below is the text as typed.
    CheckResult result = CheckResult::None;
    if (!ParseCheckResult(term.value, result))
        return Fail(token, "'" + term.value + "' is no check result; they are first, ok, repeat, "
                                              "range, total, gap and back");
    Fragment("p.check_result " + term.op + " ?", {Text(term.value)});
    return true;
}

bool FilterBuilder::AddTransfer(const Token& token, const Term& term)
{
    if (term.op != "=" && term.op != "!=")
        return Fail(token, "transfer takes = or !=");
    if (term.value != "complete" && term.value != "incomplete")
        return Fail(token, "transfer is complete or incomplete");
    const char* pszNot = term.op == "!=" ? "NOT " : "";
    // Packages of other connections, types or tags can lie between first_seq and last_seq, so the
    // range alone would take in too much. With != a package that belongs to no transfer passes
    // too.
    Fragment(std::string("p.seq ") + pszNot +
                 "IN (SELECT q.seq FROM transfers t JOIN packages q ON q.seq BETWEEN t.first_seq "
                 "AND t.last_seq AND q.connection = t.connection AND q.type = t.type AND "
                 "q.tag = t.tag WHERE t.complete = ?)",
             {{FilterValue::Kind::Int, term.value == "complete" ? 1 : 0, {}}});
    return true;
}

bool FilterBuilder::AddField(const Token& token, const Term& term, const FilterField& field)
{
    FieldTerm fieldTerm{field.name, term.op, term.value};
    std::int64_t nValue = 0;
    // Whole numbers are tried first, which also covers hex; strtod takes the rest, such as 1.5.
    if (ParseNumber(term.value, nValue)) {
        fieldTerm.bNumber = true;
        fieldTerm.dNumber = static_cast<double>(nValue);
    } else {
        char* pEnd = nullptr;
        fieldTerm.dNumber = std::strtod(term.value.c_str(), &pEnd);
        // The pointer test refuses trailing text as in 1.5x, and isfinite refuses nan and inf,
        // which strtod accepts.
        fieldTerm.bNumber = pEnd == term.value.c_str() + term.value.size() && std::isfinite(fieldTerm.dNumber);
    }
    if (field.bNumberOnly && term.op == "~")
        return Fail(token, term.name + " is a number: use =, !=, <, <=, > or >=");
    if (field.bNumberOnly && !fieldTerm.bNumber)
        return Fail(token, "'" + term.value + "' is not a number");
    // The position the term is about to get, so it is read before the push. It is bound as a Field
    // value and leads to the name, operator and value in m_filter.fields.
    const auto nTerm = static_cast<std::int64_t>(m_filter.fields.size());
    m_filter.fields.push_back(std::move(fieldTerm));
    Fragment(std::string(kFieldFunction) + "(?, p.arrival_us, p.type, p.tag, p.data, p.connection)",
             {{FilterValue::Kind::Field, nTerm, {}}});
    return true;
}

bool FilterBuilder::AddWord(const Token& token)
{
    Fragment("instr(p.tag, ?) > 0 OR instr(p.data, ?) > 0", {Blob(token.text), Blob(token.text)});
    return true;
}

}  // namespace

bool ParseSessionFilter(std::string_view text, SessionFilter& filter, FilterError& error,
                        const std::vector<FilterField>& fields)
{
    filter = SessionFilter{};
    std::vector<Token> tokens = SplitTerms(text);
    // Before the builder sees them, or FF in data~0A FF would become a word to look for.
    JoinDataBytes(tokens);
    FilterBuilder builder(filter, error, fields);
    for (const Token& token : tokens) {
        if (token.text.empty())
            continue;
        // "not" in quotes is a word to look for.
        const bool bNot = token.text.size() == 3 && text[token.nBegin] != '"' &&
                          std::equal(token.text.begin(), token.text.end(), "not",
                                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
        if (!(bNot ? builder.Negate(token) : builder.Add(token))) {
            // Drops the conditions gathered before the error, so that no half filter is left to
            // run.
            filter = SessionFilter{};
            return false;
        }
    }
    if (!builder.Finish()) {
        filter = SessionFilter{};
        return false;
    }
    return true;
}
