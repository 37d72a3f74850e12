// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/PackageCondition.h"
#include "protocol/PackageHeader.h"
#include "protocol/PackageRecord.h"

// The most bytes one reply can hold: a {"hex": ...} reply is held to it, and a package reply
// (24 + at most 1000) and an echo fit.
inline constexpr std::size_t kMaxReplySize = 4096;

// What a rule's reply is made of.
enum class ReplyKind { Zeros, Echo, Nothing, Bytes, Package };

// A value of a reply package's header: a number, or one macro taken from the package that is
// answered.
enum class RuleMacro { None, Type, Tag, Total, Current, DataLength, Connection };

struct RuleNumber {
    RuleMacro macro = RuleMacro::None;
    std::uint16_t nValue = 0;
};

// A piece of a reply tag: literal bytes, or a macro.
struct RuleTextPiece {
    RuleMacro macro = RuleMacro::None;
    std::string bytes;  // Latin-1 bytes when macro is None
};

// The conditions are its `when`.
struct ResponseRule : PackageCondition {
    ReplyKind kind = ReplyKind::Zeros;
    std::vector<unsigned char> bytes;  // Bytes: the reply; Package: its data
    RuleNumber type, total, current;
    std::vector<RuleTextPiece> tagPieces;
    int nDelayMs = 0;
};

// The package a reply answers: its header and kept data bytes, as PackageRecord holds them.
struct ReplyInput {
    const unsigned char* pBytes = nullptr;
    PackageSender sender;
    std::uint64_t nConnection = 0;
};

// A rules file, parsed once. Matching and building a reply allocate nothing.
class ResponseRules {
public:
    // Parses `text`; on failure returns false and sets `error` to one line naming `name`,
    // what is wrong and where.
    bool Parse(const std::string& text, const std::string& name, std::string& error);
    // Reads and parses the file at `path`, with the same kind of one-line error.
    bool Load(const std::string& path, std::string& error);

    const std::vector<ResponseRule>& Rules() const { return m_rules; }
    // The first rule that matches the package, or nullptr. Counts the match (any thread).
    const ResponseRule* Match(const ReplyInput& input) const;
    // How often rule `nRule` has matched since these rules were read.
    std::uint64_t Matched(std::size_t nRule) const;
    // Writes the rule's reply for the package into `out` (kMaxReplySize bytes); returns its size.
    static std::size_t BuildReply(const ResponseRule& rule, const ReplyInput& input,
                                  unsigned char* out);

private:
    // The workers count without sharing a cache line: each thread adds to a row of its own
    // (kCountRows of them, handed out in turn), rows far enough apart; Matched sums them.
    static constexpr std::size_t kCountRows = 16;
    std::vector<ResponseRule> m_rules;
    std::size_t m_nCountStride = 0;
    std::unique_ptr<std::atomic<std::uint64_t>[]> m_pMatched;
};

// The rules in a few lines for the window: one line per rule, "type 3, tag "pump" -> hex 06 00".
std::string DescribeRules(const ResponseRules& rules);
