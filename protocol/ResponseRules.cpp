// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/ResponseRules.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "protocol/HexGroups.h"
#include "protocol/JsonFile.h"
#include "protocol/SmallFile.h"

namespace {

using Json = nlohmann::json;

constexpr std::size_t kZeroReplySize = 10;
// One hour, the longest delay a rule may ask for.
constexpr int kMaxDelayMs = 3600000;

// Gives None for an unknown name, which ParseTemplate turns into an error. Names are compared
// exactly, so case and spaces inside the braces count.
RuleMacro MacroNamed(std::string_view name)
{
    static constexpr std::pair<std::string_view, RuleMacro> kMacros[] = {
        {"type", RuleMacro::Type},       {"tag", RuleMacro::Tag},
        {"total", RuleMacro::Total},     {"current", RuleMacro::Current},
        {"data_length", RuleMacro::DataLength}, {"connection", RuleMacro::Connection}};
    for (const auto& [macroName, macro] : kMacros) {
        if (macroName == name)
            return macro;
    }
    return RuleMacro::None;
}

// Literal text and {macro} pieces.
std::vector<RuleTextPiece> ParseTemplate(const std::string& text, const std::string& where)
{
    std::vector<RuleTextPiece> pieces;
    std::size_t nPos = 0;
    while (nPos < text.size()) {
        const std::size_t nOpen = text.find('{', nPos);
        // Literal text runs up to the next brace, or to the end of the text when there is none.
        // Two macros side by side leave nothing between them, and no empty piece is added. A
        // closing brace outside a macro is plain text.
        if (nOpen > nPos)
            pieces.push_back({RuleMacro::None, Latin1FromUtf8(text.substr(nPos, nOpen - nPos), where)});
        if (nOpen == std::string::npos)
            break;
        // With "ack {tag}" the brace opens at 4 and closes at 8, so the name is the 3 characters
        // from 5 on and the scan goes on at 9.
        const std::size_t nClose = text.find('}', nOpen);
        const std::string name = text.substr(nOpen + 1, nClose == std::string::npos
                                                            ? std::string::npos
                                                            : nClose - nOpen - 1);
        const RuleMacro macro = MacroNamed(name);
        // A brace that is never closed fails even if the name after it is known. FailAt must not
        // return here: nPos would wrap to 0 below and the loop would start over.
        if (macro == RuleMacro::None || nClose == std::string::npos)
            FailAt(where, "unknown macro {" + name + (nClose == std::string::npos ? "" : "}"));
        pieces.push_back({macro, {}});
        nPos = nClose + 1;
    }
    return pieces;
}

// A number, or a text that is a number or one macro.
RuleNumber ParseRuleNumber(const Json& value, const std::string& where)
{
    if (!value.is_string())
        return {RuleMacro::None, JsonUint16(value, where)};
    const std::string& text = value.get_ref<const std::string&>();
    // A text of digits goes through the same 16-bit check as a plain JSON number, so "8" and 8
    // mean the same.
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {RuleMacro::None, JsonUint16(Json::parse(text), where)};
    // The template parser does the work, and the result has to be a single macro: "{type}" passes,
    // "1{type}" gives two pieces and fails.
    const std::vector<RuleTextPiece> pieces = ParseTemplate(text, where);
    if (pieces.size() != 1 || pieces[0].macro == RuleMacro::None)
        FailAt(where, "must be a number or one macro, not \"" + text + "\"");
    return {pieces[0].macro, 0};
}

// Fills the parts of the rule that BuildPackage reads later. A field that is left out keeps its
// default: type 0, an empty tag, no data.
void ParsePackage(const Json& package, const std::string& where, ResponseRule& rule)
{
    if (!package.is_object())
        FailAt(where, "package must be an object");
    rule.kind = ReplyKind::Package;
    // A reply is package 1 of 1 unless the rule says otherwise.
    rule.total = {RuleMacro::None, 1};
    rule.current = {RuleMacro::None, 1};
    for (const auto& [key, value] : package.items()) {
        const std::string at = where + "/" + key;
        if (key == "type")
            rule.type = ParseRuleNumber(value, at);
        else if (key == "total")
            rule.total = ParseRuleNumber(value, at);
        else if (key == "current")
            rule.current = ParseRuleNumber(value, at);
        else if (key == "tag" && value.is_string())
            rule.tagPieces = ParseTemplate(value.get<std::string>(), at);
        else if (key == "hex")
            rule.bytes = JsonHexBytes(value, at);
        else
            FailAt(at, key == "tag" ? "tag must be a text" : "unknown package field \"" + key + "\"");
    }
    // Checked once here, so that BuildPackage can narrow the size to 16 bits and copy the data
    // without a check of its own.
    if (rule.bytes.size() > kMaxDataInBuf)
        FailAt(where + "/hex", "a package holds at most 1000 data bytes");
}

// A reply is one of three words, or an object with exactly one key. An object with both "hex" and
// "package" is refused rather than one of them being picked.
void ParseReply(const Json& reply, const std::string& where, ResponseRule& rule)
{
    if (reply.is_string()) {
        const std::string& text = reply.get_ref<const std::string&>();
        if (text == "zeros")
            rule.kind = ReplyKind::Zeros;
        else if (text == "echo")
            rule.kind = ReplyKind::Echo;
        else if (text == "nothing")
            rule.kind = ReplyKind::Nothing;
        else
            FailAt(where, "unknown reply \"" + text + "\"");
        return;
    }
    if (reply.is_object() && reply.size() == 1 && reply.contains("hex")) {
        rule.kind = ReplyKind::Bytes;
        rule.bytes = JsonHexBytes(reply["hex"], where + "/hex");
        // BuildReply copies these bytes into a buffer of kMaxReplySize without looking at the size
        // again, so this limit must hold for each rule that is read.
        if (rule.bytes.size() > kMaxReplySize)
            FailAt(where + "/hex", "a reply holds at most 4096 bytes");
        return;
    }
    if (reply.is_object() && reply.size() == 1 && reply.contains("package")) {
        ParsePackage(reply["package"], where + "/package", rule);
        return;
    }
    FailAt(where, "unknown reply " + reply.dump());
}

// `where` grows with each level, as in "/rules/0/reply/package/type", so an error points at the
// exact value. Unknown keys are errors, so a misspelled field cannot be silently ignored.
ResponseRule ParseRule(const Json& item, const std::string& where)
{
    if (!item.is_object())
        FailAt(where, "a rule must be an object");
    if (!item.contains("reply"))
        FailAt(where, "a rule needs a reply");
    ResponseRule rule;
    for (const auto& [key, value] : item.items()) {
        const std::string at = where + "/" + key;
        if (key == "when") {
            // The inherited PackageCondition::Parse; a rule without `when` keeps the default
            // conditions.
            rule.Parse(value, at);
        } else if (key == "reply") {
            ParseReply(value, at, rule);
        } else if (key == "delay_ms") {
            // Negative numbers and fractions are not unsigned JSON numbers and fail here. The
            // limit is checked on 64 bits, before the value is narrowed to int.
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() > kMaxDelayMs)
                FailAt(at, "delay_ms must be a number from 0 to 3600000");
            rule.nDelayMs = value.get<int>();
        } else {
            FailAt(at, "unknown field \"" + key + "\"");
        }
    }
    return rule;
}

// The numeric macros only. The tag is text, and BuildTag copies it without coming here.
std::uint64_t MacroValue(RuleMacro macro, const ReplyInput& input, const PackageHeader& header)
{
    switch (macro) {
    case RuleMacro::Type: return header.type;
    case RuleMacro::Total: return header.totalPackages;
    case RuleMacro::Current: return header.currentPackage;
    case RuleMacro::DataLength: return header.dataLength;
    case RuleMacro::Connection: return input.nConnection;
    default: return 0;
    }
}

std::uint16_t NumberValue(const RuleNumber& number, const ReplyInput& input,
                          const PackageHeader& header)
{
    if (number.macro == RuleMacro::None)
        return number.nValue;
    // Keeps the low 16 bits. Header values fit as they are, but a connection number can be larger:
    // 65537 becomes 1.
    return static_cast<std::uint16_t>(MacroValue(number.macro, input, header));
}

// The reply tag, cut after 16 bytes.
void BuildTag(const ResponseRule& rule, const ReplyInput& input, const PackageHeader& header,
              unsigned char* tagName)
{
    std::size_t nLen = 0;
    auto put = [&](std::string_view bytes) {
        // nLen never passes kTagNameSize, so the subtraction cannot wrap. After "ack " 12 bytes
        // are left, and a 14-byte tag loses its last 2; later pieces then add nothing.
        const std::size_t n = std::min(bytes.size(), kTagNameSize - nLen);
        std::memcpy(tagName + nLen, bytes.data(), n);
        nLen += n;
    };
    for (const RuleTextPiece& piece : rule.tagPieces) {
        if (piece.macro == RuleMacro::None) {
            put(piece.bytes);
        } else if (piece.macro == RuleMacro::Tag) {
            put(TagBefore0(input.pBytes));
        } else {
            // The largest 64-bit number has 20 digits, so it fits with its terminator.
            char szNumber[24];
            const int n = std::snprintf(szNumber, sizeof szNumber, "%llu",
                                        static_cast<unsigned long long>(MacroValue(piece.macro, input, header)));
            put(std::string_view(szNumber, static_cast<std::size_t>(n)));
        }
    }
}

// `in` is the package being answered and `header` the reply. Macros are read from `in` alone, so
// {total} is the total of the received package even when the rule sets another one.
std::size_t BuildPackage(const ResponseRule& rule, const ReplyInput& input, unsigned char* out)
{
    const PackageHeader in = DecodePackageHeader(input.pBytes);
    PackageHeader header;
    header.type = NumberValue(rule.type, input, in);
    header.totalPackages = NumberValue(rule.total, input, in);
    header.currentPackage = NumberValue(rule.current, input, in);
    header.dataLength = static_cast<std::uint16_t>(rule.bytes.size());
    BuildTag(rule, input, in, header.tagName);
    EncodePackageHeader(header, out);
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!rule.bytes.empty())
        std::memcpy(out + kHeaderSize, rule.bytes.data(), rule.bytes.size());
    return kHeaderSize + rule.bytes.size();
}

// A package with more data than was kept goes back with the kept bytes, its length set to
// them, so that the echo is still one whole package.
std::size_t BuildEcho(const ReplyInput& input, unsigned char* out)
{
    PackageHeader header = DecodePackageHeader(input.pBytes);
    // With a stated length of 1500 the echo carries 1000 data bytes and is 1024 bytes long.
    // Copying the stated length would read past the kept bytes.
    const std::size_t nData = std::min<std::size_t>(header.dataLength, kMaxDataInBuf);
    header.dataLength = static_cast<std::uint16_t>(nData);
    EncodePackageHeader(header, out);
    std::memcpy(out + kHeaderSize, input.pBytes + kHeaderSize, nData);
    return kHeaderSize + nData;
}

// The inverse of MacroNamed, braces included. A new macro needs an entry in both, and in
// MacroValue if it is a number.
std::string MacroText(RuleMacro macro)
{
    switch (macro) {
    case RuleMacro::Type: return "{type}";
    case RuleMacro::Tag: return "{tag}";
    case RuleMacro::Total: return "{total}";
    case RuleMacro::Current: return "{current}";
    case RuleMacro::DataLength: return "{data_length}";
    case RuleMacro::Connection: return "{connection}";
    case RuleMacro::None: break;
    }
    return {};
}

std::string NumberText(const RuleNumber& number)
{
    return number.macro == RuleMacro::None ? std::to_string(number.nValue) : MacroText(number.macro);
}

// "a package of type 8, tag "ack {tag}", 2 data bytes".
std::string DescribePackageReply(const ResponseRule& rule)
{
    std::string tag;
    for (const RuleTextPiece& piece : rule.tagPieces)
        tag += piece.macro == RuleMacro::None ? piece.bytes : MacroText(piece.macro);
    std::string text = "a package of type " + NumberText(rule.type);
    if (!tag.empty())
        text += ", tag \"" + tag + "\"";
    const std::size_t nData = rule.bytes.size();
    return text + ", " + std::to_string(nData) + (nData == 1 ? " data byte" : " data bytes");
}

std::string DescribeReply(const ResponseRule& rule)
{
    switch (rule.kind) {
    case ReplyKind::Zeros: return "10 zero bytes";
    case ReplyKind::Echo: return "echo";
    case ReplyKind::Nothing: return "nothing";
    case ReplyKind::Bytes: return "hex " + SpacedHexText(rule.bytes);
    case ReplyKind::Package: return DescribePackageReply(rule);
    }
    return {};
}

}  // namespace

// Compiles the whole file into rules that can be matched without touching JSON again. It replaces
// the rules and the counters without a lock, so no other thread may be using this object
// meanwhile, and pointers from an earlier Match are no longer valid.
bool ResponseRules::Parse(const std::string& text, const std::string& name, std::string& error)
{
    return ReadJsonText(text, name, [this](const Json& root) {
        if (!root.is_object() || !root.contains("rules") || !root["rules"].is_array())
            FailAt("/rules", "the file must hold {\"rules\": [...]}");
        // Collected aside, so that an error in a later rule leaves the rules in use and their
        // counts as they were.
        std::vector<ResponseRule> rules;
        const Json& items = root["rules"];
        for (std::size_t i = 0; i < items.size(); ++i)
            rules.push_back(ParseRule(items[i], "/rules/" + std::to_string(i)));
        m_rules = std::move(rules);
        // Rows of whole cache lines and one line more between them.
        m_nCountStride = (m_rules.size() + 7) / 8 * 8 + 8;
        // The new array starts at zero, so the counts begin again with the new rules. With 9 rules
        // a row takes 16 + 8 = 24 counters, 384 in all.
        m_pMatched = std::make_unique<std::atomic<std::uint64_t>[]>(kCountRows * m_nCountStride);
    }, error);
}

bool ResponseRules::Load(const std::string& path, std::string& error)
{
    std::string text;
    // `error` first receives the reason alone; the path is then put in front of it.
    if (!ReadSmallFile(path, text, error)) {
        error = path + ": cannot be read: " + error;
        return false;
    }
    return Parse(text, path, error);
}

// Tries the rules in file order, so a narrow rule has to stand before a wider one that also covers
// its packages. The pointer returned is into m_rules and lasts until the next successful Parse.
const ResponseRule* ResponseRules::Match(const ReplyInput& input) const
{
    // Shared by all ResponseRules objects: a thread draws its row at its first match attempt and
    // keeps it for life. The 17th thread gets row 0 again, which costs some speed but no counts,
    // as the counters are atomic.
    static std::atomic<std::size_t> s_nNextRow{0};
    thread_local const std::size_t nRow = s_nNextRow.fetch_add(1, std::memory_order_relaxed) % kCountRows;
    for (std::size_t i = 0; i < m_rules.size(); ++i) {
        if (m_rules[i].Matches(input.pBytes, input.sender)) {
            // Relaxed order is enough, as no other data is published through the counter.
            m_pMatched[nRow * m_nCountStride + i].fetch_add(1, std::memory_order_relaxed);
            return &m_rules[i];
        }
    }
    return nullptr;
}

std::uint64_t ResponseRules::Matched(std::size_t nRule) const
{
    std::uint64_t nSum = 0;
    // Also covers an object that has not parsed anything yet, whose counter array is still null.
    if (nRule >= m_rules.size())
        return 0;
    // With a stride of 24, rule 2 is counted at 2, 26, 50 and so on. Matches made during the loop
    // may or may not be in the sum.
    for (std::size_t nRow = 0; nRow < kCountRows; ++nRow)
        nSum += m_pMatched[nRow * m_nCountStride + nRule].load(std::memory_order_relaxed);
    return nSum;
}

// Needs no size for `out`, because Parse has already held each kind of reply to kMaxReplySize. A
// size of 0 means there is nothing to send. The rule's delay is not applied here; that is left to
// the caller.
std::size_t ResponseRules::BuildReply(const ResponseRule& rule, const ReplyInput& input,
                                      unsigned char* out)
{
    switch (rule.kind) {
    case ReplyKind::Zeros: std::memset(out, 0, kZeroReplySize); return kZeroReplySize;
    case ReplyKind::Echo: return BuildEcho(input, out);
    case ReplyKind::Nothing: return 0;
    case ReplyKind::Bytes:
        std::memcpy(out, rule.bytes.data(), rule.bytes.size());
        return rule.bytes.size();
    case ReplyKind::Package: return BuildPackage(rule, input, out);
    }
    return 0;
}

std::string DescribeRules(const ResponseRules& rules)
{
    std::string text;
    for (const ResponseRule& rule : rules.Rules()) {
        text += rule.Describe() + " -> " + DescribeReply(rule);
        // A rule with a delay of 250 ends in " after 250 ms"; without a delay nothing is added.
        if (rule.nDelayMs > 0)
            text += " after " + std::to_string(rule.nDelayMs) + " ms";
        text += '\n';
    }
    return text.empty() ? "no rule: nothing is answered\n" : text;
}
