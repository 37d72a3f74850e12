#include "protocol/ResponseRules.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "protocol/HexGroups.h"

namespace {

using Json = nlohmann::json;

constexpr std::size_t kZeroReplySize = 10;
constexpr int kMaxDelayMs = 3600000;

// A fault in the rules, with the JSON pointer of the value that holds it.
struct RuleError {
    std::string where;
    std::string what;
};

[[noreturn]] void Fail(const std::string& where, const std::string& what)
{
    throw RuleError{where, what};
}

// Pairs of hex digits; spaces may stand between the pairs.
std::vector<unsigned char> ParseHex(const Json& value, const std::string& where)
{
    if (!value.is_string())
        Fail(where, "hex must be a text");
    const std::string& text = value.get_ref<const std::string&>();
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ')
            continue;
        const int nHigh = HexDigitValue(text[i]);
        const int nLow = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
        if (nHigh < 0 || nLow < 0)
            Fail(where, "bad hex text \"" + text + "\" at character " +
                            std::to_string(nHigh < 0 ? i + 1 : i + 2));
        bytes.push_back(static_cast<unsigned char>(nHigh << 4 | nLow));
        ++i;
    }
    return bytes;
}

// The text's characters as bytes; each must be one of U+0000 to U+00FF, as tags hold them.
std::string Latin1FromUtf8(const std::string& text, const std::string& where)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
            bytes += static_cast<char>(((c & 0x03) << 6) | (text[++i] & 0x3F));
        } else {
            Fail(where, "a tag holds only characters up to U+00FF");
        }
    }
    return bytes;
}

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
        if (nOpen > nPos)
            pieces.push_back({RuleMacro::None, Latin1FromUtf8(text.substr(nPos, nOpen - nPos), where)});
        if (nOpen == std::string::npos)
            break;
        const std::size_t nClose = text.find('}', nOpen);
        const std::string name = text.substr(nOpen + 1, nClose == std::string::npos
                                                            ? std::string::npos
                                                            : nClose - nOpen - 1);
        const RuleMacro macro = MacroNamed(name);
        if (macro == RuleMacro::None || nClose == std::string::npos)
            Fail(where, "unknown macro {" + name + (nClose == std::string::npos ? "" : "}"));
        pieces.push_back({macro, {}});
        nPos = nClose + 1;
    }
    return pieces;
}

std::uint16_t ParseUint16(const Json& value, const std::string& where)
{
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFFFF)
        Fail(where, "must be a number from 0 to 65535");
    return value.get<std::uint16_t>();
}

// A number, or a text that is a number or one macro.
RuleNumber ParseRuleNumber(const Json& value, const std::string& where)
{
    if (!value.is_string())
        return {RuleMacro::None, ParseUint16(value, where)};
    const std::string& text = value.get_ref<const std::string&>();
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {RuleMacro::None, ParseUint16(Json::parse(text), where)};
    const std::vector<RuleTextPiece> pieces = ParseTemplate(text, where);
    if (pieces.size() != 1 || pieces[0].macro == RuleMacro::None)
        Fail(where, "must be a number or one macro, not \"" + text + "\"");
    return {pieces[0].macro, 0};
}

// "a.b.c.d" into a host-order address; false when it is none.
bool ParseAddress(std::string_view text, std::uint32_t& nAddress)
{
    nAddress = 0;
    for (int nPart = 0; nPart < 4; ++nPart) {
        std::size_t nDigits = 0;
        unsigned nValue = 0;
        while (nDigits < text.size() && nDigits < 4 && text[nDigits] >= '0' && text[nDigits] <= '9')
            nValue = nValue * 10 + static_cast<unsigned>(text[nDigits++] - '0');
        if (nDigits == 0 || nDigits > 3 || nValue > 255)
            return false;
        nAddress = nAddress << 8 | nValue;
        text.remove_prefix(nDigits);
        if (nPart < 3) {
            if (text.empty() || text[0] != '.')
                return false;
            text.remove_prefix(1);
        }
    }
    return text.empty();
}

void ParseSender(const Json& value, const std::string& where, ResponseRule& rule)
{
    const std::string text = value.is_string() ? value.get<std::string>() : std::string();
    const std::size_t nColon = text.find(':');
    bool bGood = ParseAddress(std::string_view(text).substr(0, nColon), rule.nAddress);
    if (bGood && nColon != std::string::npos) {
        const std::string port = text.substr(nColon + 1);
        bGood = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                std::stoul(port) <= 0xFFFF;
        rule.bPort = bGood;
        rule.nPort = bGood ? static_cast<std::uint16_t>(std::stoul(port)) : 0;
    }
    if (!bGood)
        Fail(where, "sender must be an address such as \"127.0.0.1\" or \"127.0.0.1:5000\"");
    rule.bSender = true;
}

void ParseWhen(const Json& when, const std::string& where, ResponseRule& rule)
{
    if (!when.is_object())
        Fail(where, "when must be an object");
    for (const auto& [key, value] : when.items()) {
        const std::string at = where + "/" + key;
        if (key == "type") {
            rule.bType = true;
            rule.nType = ParseUint16(value, at);
        } else if (key == "tag") {
            if (!value.is_string())
                Fail(at, "tag must be a text");
            rule.bTag = true;
            rule.tag = Latin1FromUtf8(value.get<std::string>(), at);
            if (rule.tag.size() > kTagNameSize)
                Fail(at, "a tag has at most 16 bytes");
        } else if (key == "sender") {
            ParseSender(value, at, rule);
        } else if (key == "data_prefix") {
            rule.dataPrefix = ParseHex(value, at);
        } else {
            Fail(at, "unknown condition \"" + key + "\"");
        }
    }
}

void ParsePackage(const Json& package, const std::string& where, ResponseRule& rule)
{
    if (!package.is_object())
        Fail(where, "package must be an object");
    rule.kind = ReplyKind::Package;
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
            rule.bytes = ParseHex(value, at);
        else
            Fail(at, key == "tag" ? "tag must be a text" : "unknown package field \"" + key + "\"");
    }
    if (rule.bytes.size() > kMaxDataInBuf)
        Fail(where + "/hex", "a package holds at most 1000 data bytes");
}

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
            Fail(where, "unknown reply \"" + text + "\"");
        return;
    }
    if (reply.is_object() && reply.size() == 1 && reply.contains("hex")) {
        rule.kind = ReplyKind::Bytes;
        rule.bytes = ParseHex(reply["hex"], where + "/hex");
        if (rule.bytes.size() > kMaxReplySize)
            Fail(where + "/hex", "a reply holds at most 4096 bytes");
        return;
    }
    if (reply.is_object() && reply.size() == 1 && reply.contains("package")) {
        ParsePackage(reply["package"], where + "/package", rule);
        return;
    }
    Fail(where, "unknown reply " + reply.dump());
}

ResponseRule ParseRule(const Json& item, const std::string& where)
{
    if (!item.is_object())
        Fail(where, "a rule must be an object");
    if (!item.contains("reply"))
        Fail(where, "a rule needs a reply");
    ResponseRule rule;
    for (const auto& [key, value] : item.items()) {
        const std::string at = where + "/" + key;
        if (key == "when") {
            ParseWhen(value, at, rule);
        } else if (key == "reply") {
            ParseReply(value, at, rule);
        } else if (key == "delay_ms") {
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() > kMaxDelayMs)
                Fail(at, "delay_ms must be a number from 0 to 3600000");
            rule.nDelayMs = value.get<int>();
        } else {
            Fail(at, "unknown field \"" + key + "\"");
        }
    }
    return rule;
}

// "line 3, column 7" of a byte offset, counted from 1.
std::string LineAndColumn(const std::string& text, std::size_t nByte)
{
    nByte = std::min(nByte, text.size());
    const std::size_t nLine = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(nByte), '\n'));
    const std::size_t nLineStart = text.rfind('\n', nByte == 0 ? 0 : nByte - 1);
    const std::size_t nColumn = nLineStart == std::string::npos || nByte == 0 ? nByte : nByte - nLineStart - 1;
    return "line " + std::to_string(nLine) + ", column " + std::to_string(nColumn + 1);
}

// The tag bytes of a header before its first zero.
std::string_view TagOf(const unsigned char* pBytes)
{
    const char* pTag = reinterpret_cast<const char*>(pBytes + kTagNameOffset);
    const void* pZero = std::memchr(pTag, 0, kTagNameSize);
    return {pTag, pZero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(pZero) - pTag)
                                   : kTagNameSize};
}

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
    return static_cast<std::uint16_t>(MacroValue(number.macro, input, header));
}

// The reply tag, cut after 16 bytes.
void BuildTag(const ResponseRule& rule, const ReplyInput& input, const PackageHeader& header,
              unsigned char* tagName)
{
    std::size_t nLen = 0;
    auto put = [&](std::string_view bytes) {
        const std::size_t n = std::min(bytes.size(), kTagNameSize - nLen);
        std::memcpy(tagName + nLen, bytes.data(), n);
        nLen += n;
    };
    for (const RuleTextPiece& piece : rule.tagPieces) {
        if (piece.macro == RuleMacro::None) {
            put(piece.bytes);
        } else if (piece.macro == RuleMacro::Tag) {
            put(TagOf(input.pBytes));
        } else {
            char szNumber[24];
            const int n = std::snprintf(szNumber, sizeof szNumber, "%llu",
                                        static_cast<unsigned long long>(MacroValue(piece.macro, input, header)));
            put(std::string_view(szNumber, static_cast<std::size_t>(n)));
        }
    }
}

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
    if (!rule.bytes.empty())
        std::memcpy(out + kHeaderSize, rule.bytes.data(), rule.bytes.size());
    return kHeaderSize + rule.bytes.size();
}

// A package with more data than was kept goes back with the kept bytes, its length set to
// them, so that the echo is still one whole package.
std::size_t BuildEcho(const ReplyInput& input, unsigned char* out)
{
    PackageHeader header = DecodePackageHeader(input.pBytes);
    const std::size_t nData = std::min<std::size_t>(header.dataLength, kMaxDataInBuf);
    header.dataLength = static_cast<std::uint16_t>(nData);
    EncodePackageHeader(header, out);
    std::memcpy(out + kHeaderSize, input.pBytes + kHeaderSize, nData);
    return kHeaderSize + nData;
}

bool Matches(const ResponseRule& rule, const ReplyInput& input)
{
    const unsigned char* p = input.pBytes;
    if (rule.bType && (p[0] | p[1] << 8) != rule.nType)
        return false;
    if (rule.bTag && TagOf(p) != rule.tag)
        return false;
    if (rule.bSender && (input.sender.nAddress != rule.nAddress ||
                         (rule.bPort && input.sender.nPort != rule.nPort)))
        return false;
    if (!rule.dataPrefix.empty()) {
        const std::size_t nKept = std::min<std::size_t>(HeaderDataLength(p), kMaxDataInBuf);
        if (nKept < rule.dataPrefix.size() ||
            std::memcmp(p + kHeaderSize, rule.dataPrefix.data(), rule.dataPrefix.size()) != 0)
            return false;
    }
    return true;
}

std::string HexText(const std::vector<unsigned char>& bytes)
{
    std::string text;
    char szByte[4];
    for (const unsigned char byte : bytes) {
        std::snprintf(szByte, sizeof szByte, "%s%02X", text.empty() ? "" : " ", byte);
        text += szByte;
    }
    return text;
}

std::string DescribeWhen(const ResponseRule& rule)
{
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (rule.bType)
        add("type " + std::to_string(rule.nType));
    if (rule.bTag)
        add("tag \"" + rule.tag + "\"");
    if (rule.bSender)
        add("sender " + std::to_string(rule.nAddress >> 24) + '.' +
            std::to_string(rule.nAddress >> 16 & 0xFF) + '.' + std::to_string(rule.nAddress >> 8 & 0xFF) +
            '.' + std::to_string(rule.nAddress & 0xFF) + (rule.bPort ? ":" + std::to_string(rule.nPort) : ""));
    if (!rule.dataPrefix.empty())
        add("data starting " + HexText(rule.dataPrefix));
    return text.empty() ? "every package" : text;
}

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
    case ReplyKind::Bytes: return "hex " + HexText(rule.bytes);
    case ReplyKind::Package: return DescribePackageReply(rule);
    }
    return {};
}

}  // namespace

bool ResponseRules::Parse(const std::string& text, const std::string& name, std::string& error)
{
    try {
        const Json root = Json::parse(text);
        if (!root.is_object() || !root.contains("rules") || !root["rules"].is_array())
            Fail("/rules", "the file must hold {\"rules\": [...]}");
        std::vector<ResponseRule> rules;
        const Json& items = root["rules"];
        for (std::size_t i = 0; i < items.size(); ++i)
            rules.push_back(ParseRule(items[i], "/rules/" + std::to_string(i)));
        m_rules = std::move(rules);
        // Rows of whole cache lines and one line more between them.
        m_nCountStride = (m_rules.size() + 7) / 8 * 8 + 8;
        m_pMatched = std::make_unique<std::atomic<std::uint64_t>[]>(kCountRows * m_nCountStride);
        return true;
    } catch (const Json::parse_error& e) {
        const std::string what = e.what();
        const std::size_t nColon = what.rfind(": ");
        error = name + ": " + LineAndColumn(text, e.byte == 0 ? 0 : e.byte - 1) +
                ": not valid JSON: " + (nColon == std::string::npos ? what : what.substr(nColon + 2));
    } catch (const RuleError& e) {
        error = name + ": " + e.where + ": " + e.what;
    }
    return false;
}

bool ResponseRules::Load(const std::string& path, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    return Parse(text.str(), path, error);
}

const ResponseRule* ResponseRules::Match(const ReplyInput& input) const
{
    static std::atomic<std::size_t> s_nNextRow{0};
    thread_local const std::size_t nRow = s_nNextRow.fetch_add(1, std::memory_order_relaxed) % kCountRows;
    for (std::size_t i = 0; i < m_rules.size(); ++i) {
        if (Matches(m_rules[i], input)) {
            m_pMatched[nRow * m_nCountStride + i].fetch_add(1, std::memory_order_relaxed);
            return &m_rules[i];
        }
    }
    return nullptr;
}

std::uint64_t ResponseRules::Matched(std::size_t nRule) const
{
    std::uint64_t nSum = 0;
    if (nRule >= m_rules.size())
        return 0;
    for (std::size_t nRow = 0; nRow < kCountRows; ++nRow)
        nSum += m_pMatched[nRow * m_nCountStride + nRule].load(std::memory_order_relaxed);
    return nSum;
}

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
        text += DescribeWhen(rule) + " -> " + DescribeReply(rule);
        if (rule.nDelayMs > 0)
            text += " after " + std::to_string(rule.nDelayMs) + " ms";
        text += '\n';
    }
    return text.empty() ? "no rule: nothing is answered\n" : text;
}
