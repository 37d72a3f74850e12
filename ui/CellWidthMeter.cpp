// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/CellWidthMeter.h"

#include <QFontMetrics>
#include <QFontMetricsF>

#include <algorithm>
#include <cmath>

#include "protocol/HexGroups.h"

namespace {
// A font equal to `font` that shares no private data with it: font metrics load engine data
// into that private part on first use, which must not happen from two threads at once.
QFont OwnCopy(const QFont& font)
{
    QFont copy;
    copy.fromString(font.toString());
    copy.setStyleStrategy(font.styleStrategy());
    return copy;
}

// Every digit as wide as "0", and every two-digit pair exactly twice that: no kerning.
bool HasTabularDigits(const QFont& font)
{
    const QFontMetricsF metrics(font);
    const qreal dDigit = metrics.horizontalAdvance(QStringLiteral("0"));
    for (char16_t a = u'0'; a <= u'9'; ++a) {
        if (metrics.horizontalAdvance(QString(QChar(a))) != dDigit)
            return false;
        for (char16_t b = u'0'; b <= u'9'; ++b) {
            if (metrics.horizontalAdvance(QString(QChar(a)) + QChar(b)) != 2 * dDigit)
                return false;
        }
    }
    return true;
}

const QString kCutMark = QStringLiteral("...");

QString GroupText(int nByte)
{
    const ByteGroup& group = kByteGroups[static_cast<std::size_t>(nByte)];
    return QString::fromLatin1(group.data(), static_cast<qsizetype>(group.size()));
}

// The layout's advances are 1/64 pixel fixed point, so a measured advance times 64 is whole.
std::int64_t Advance64(const QFontMetricsF& metrics, const QString& text)
{
    return std::llround(metrics.horizontalAdvance(text) * 64);
}

int HexValue(QChar ch)
{
    const char16_t c = ch.unicode();
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}
}

int CellTextWidth(const QFont& font, const QString& text)
{
    return QFontMetrics(font).horizontalAdvance(text) + kCellTextMargin;
}

CCellWidthMeter::CCellWidthMeter(const QFont& dialogFont, GroupSums groupSums)
    : m_font(OwnCopy(dialogFont)), m_bTabularDigits(HasTabularDigits(m_font))
{
    m_bGroupSums = groupSums == GroupSums::IfExact && MeasureGroups();
}

bool CCellWidthMeter::MeasureGroups()
{
    const QFontMetricsF metrics(m_font);
    for (int nByte = 0; nByte < 256; ++nByte)
        m_groupAdvances[nByte] = Advance64(metrics, GroupText(nByte));
    m_nCutMarkAdvance = Advance64(metrics, kCutMark);
    return GroupsAddUp();
}

// Glyphs kern in pairs, so what a group's neighbours can change is the pair at each edge:
// every group is checked after and before another, before the cut mark, and all of them in
// one run, which would also show shaping that reaches further than a pair.
bool CCellWidthMeter::GroupsAddUp() const
{
    const QFontMetricsF metrics(m_font);
    const QString strZero = GroupText(0);
    QString strAll;
    std::int64_t nAll = 0;
    for (int nByte = 0; nByte < 256; ++nByte) {
        const QString strGroup = GroupText(nByte);
        const std::int64_t nPair = m_groupAdvances[nByte] + m_groupAdvances[0];
        if (Advance64(metrics, strGroup + strZero) != nPair ||
            Advance64(metrics, strZero + strGroup) != nPair ||
            Advance64(metrics, strGroup + kCutMark) != m_groupAdvances[nByte] + m_nCutMarkAdvance)
            return false;
        strAll += strGroup;
        nAll += m_groupAdvances[nByte];
    }
    return Advance64(metrics, strAll + kCutMark) == nAll + m_nCutMarkAdvance;
}

int CCellWidthMeter::GroupTextWidth(QStringView text) const
{
    qsizetype nGroupChars = text.size();
    std::int64_t nSum = 0;
    if (nGroupChars % 4 == 3 && text.endsWith(kCutMark)) {
        nGroupChars -= 3;
        nSum = m_nCutMarkAdvance;
    }
    if (nGroupChars == 0 || nGroupChars % 4 != 0)
        return -1;
    for (qsizetype i = 0; i < nGroupChars; i += 4) {
        const int nHigh = HexValue(text[i + 1]);
        const int nLow = HexValue(text[i + 2]);
        if (text[i] != u'<' || text[i + 3] != u'>' || nHigh < 0 || nLow < 0)
            return -1;
        nSum += m_groupAdvances[static_cast<std::size_t>(nHigh * 16 + nLow)];
    }
    return RoundedWidth(nSum);
}

int CCellWidthMeter::GetGroupsWidth(std::span<const unsigned char> data, bool bCut) const
{
    if (!m_bGroupSums || data.empty())
        return -1;
    // Four sums side by side: one chain of additions would wait on itself at every byte.
    std::array<std::int64_t, 4> sums{bCut ? m_nCutMarkAdvance : 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= data.size(); i += 4) {
        for (std::size_t k = 0; k < 4; ++k)
            sums[k] += m_groupAdvances[data[i + k]];
    }
    for (; i < data.size(); ++i)
        sums[0] += m_groupAdvances[data[i]];
    return RoundedWidth(sums[0] + sums[1] + sums[2] + sums[3]);
}

// Rounded once, as the whole text's advance is: halves up.
int CCellWidthMeter::RoundedWidth(std::int64_t nAdvance64)
{
    return static_cast<int>((nAdvance64 + 32) >> 6) + kCellTextMargin;
}

int CCellWidthMeter::GetNumberWidth(long value)
{
    if (!m_bTabularDigits || value < 0)
        return GetTextWidth(QString::number(value));
    qsizetype nDigits = 1;
    for (unsigned long nRest = static_cast<unsigned long>(value); nRest >= 10; nRest /= 10)
        ++nDigits;
    int& nWidth = m_digitRunWidths[static_cast<std::size_t>(nDigits)];
    if (nWidth == 0)
        nWidth = Measure(QString::number(value));
    return nWidth;
}

int CCellWidthMeter::GetTextWidth(QStringView text)
{
    if (IsDigitRun(text)) {
        int& nWidth = m_digitRunWidths[static_cast<std::size_t>(text.size())];
        if (nWidth == 0)
            nWidth = Measure(text.toString());
        return nWidth;
    }
    if (m_bGroupSums) {
        const int nWidth = GroupTextWidth(text);
        if (nWidth >= 0)
            return nWidth;
    }
    m_strKey.resize(text.size());
    std::copy(text.begin(), text.end(), m_strKey.begin());
    const auto it = m_widths.constFind(m_strKey);
    if (it != m_widths.constEnd())
        return it.value();
    const int nWidth = Measure(m_strKey);
    if (m_widths.size() >= kMaxRemembered)
        m_widths.clear();
    // A copy of its own, so the key's storage is not shared and stays reusable.
    m_widths.insert(QString(m_strKey.constData(), m_strKey.size()), nWidth);
    return nWidth;
}

int CCellWidthMeter::Measure(const QString& text) const
{
    return CellTextWidth(m_font, text);
}

bool CCellWidthMeter::IsDigitRun(QStringView text) const
{
    if (!m_bTabularDigits || text.isEmpty() || text.size() > kMaxDigitRun)
        return false;
    for (const QChar ch : text) {
        if (ch < u'0' || ch > u'9')
            return false;
    }
    return true;
}
