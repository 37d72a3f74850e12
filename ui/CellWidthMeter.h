// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFont>
#include <QHash>
#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>
#include <span>

// A group's advance as a share of its high digit plus one of its low digit, in 1/64 pixel,
// each share's low and high bytes in tables of 16 entries (twice, for both halves of a
// 32-byte lookup); and the groups that differ from that sum, by how much.
struct DigitShares {
    static constexpr int kMaxOthers = 8;
    alignas(32) std::array<unsigned char, 128> tables{};  // high digit low, high; low digit low, high
    int nOthers = 0;
    std::array<unsigned char, kMaxOthers> others{};
    std::array<std::int64_t, kMaxOthers> otherDiffs{};
};

// Room beside a cell's text: a column is this much wider than the text it was widened for.
inline constexpr int kCellTextMargin = 15;

// The width a column needs for `text`: the whole text's advance in `font`, plus the margin.
int CellTextWidth(const QFont& font, const QString& text);

// Measures cell texts as the package table does (CellTextWidth in the dialog's font), for use
// on one thread at a time away from the GUI thread. It keeps a font of its own, so it never
// shares font state with the widgets, and remembers widths by whole text. The counters
// (index, current package) are new texts with every package; in a font whose digits all have
// one advance and never kern, a run of digits is as wide as any other of its length, so those
// are remembered by length. The data column's "<XX>" groups differ in every package and are
// costly to shape whole; where the font never kerns across a group's edges, the text is as
// wide as its groups added up in the font's own fixed point. Most groups are as wide as a
// share of their high digit plus a share of their low digit, the few others (kerned inside)
// differ from that by their own amount: on processors with AVX2 the shares of 32 bytes are
// then looked up at once and the few others counted.
class CCellWidthMeter {
public:
    enum class GroupSums { IfExact, Never };

    explicit CCellWidthMeter(const QFont& dialogFont, GroupSums groupSums = GroupSums::IfExact);

    int GetTextWidth(QStringView text);
    // What GetTextWidth gives for `value` in plain decimal, counted from its digits where
    // the font allows.
    int GetNumberWidth(long value);
    // The same from the digits alone, where the font allows; -1 elsewhere. Any thread.
    int GetDigitsWidth(long value) const;
    // What GetTextWidth gives for the "<XX>" groups of `data`, followed by the cut mark when
    // `bCut`; summed straight from the bytes. -1 where that is not exact: render and measure.
    int GetGroupsWidth(std::span<const unsigned char> data, bool bCut) const;
    bool SumsGroups() const { return m_bGroupSums; }
    bool SumsByDigits() const { return m_bDigitSums; }

private:
    static constexpr int kMaxRemembered = 1024;
    static constexpr qsizetype kMaxDigitRun = 20;

    int Measure(const QString& text) const;
    bool IsDigitRun(QStringView text) const;
    bool MeasureGroups();
    bool GroupsAddUp() const;
    bool SplitGroups();
    // -1 when `text` is not a run of groups, perhaps with the cut mark.
    int GroupTextWidth(QStringView text) const;
    static int RoundedWidth(std::int64_t nAdvance64);

    QFont m_font;
    bool m_bTabularDigits = false;
    std::array<int, kMaxDigitRun + 1> m_digitRunWidths{};  // by length, measured up front
    bool m_bGroupSums = false;
    std::array<std::int64_t, 256> m_groupAdvances{};  // in 1/64 pixel
    std::int64_t m_nCutMarkAdvance = 0;
    bool m_bDigitSums = false;
    DigitShares m_shares;
    QHash<QString, int> m_widths;
    QString m_strKey;  // the text being looked up, in storage kept from call to call
};
