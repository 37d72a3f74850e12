// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/CellWidthMeter.h"

#include <QFontMetrics>
#include <QFontMetricsF>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

// The bytes summed by digits at a time; shorter data is summed byte by byte.
constexpr std::size_t kDigitSumBlock = 32;

#if defined(__x86_64__) && defined(__GNUC__)
bool HasDigitLookups()
{
    return __builtin_cpu_supports("avx2");
}

__attribute__((target("avx2"))) std::int64_t SumOfLanes(__m256i sums)
{
    alignas(32) std::int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// The advances of the first whole 32-byte blocks of `data` by their digits' shares and the
// other groups' differences; `nDone` the bytes summed.
__attribute__((target("avx2"))) std::int64_t SumByDigits(std::span<const unsigned char> data,
                                                         const DigitShares& shares,
                                                         std::size_t& nDone)
{
    const __m256i* pTable = reinterpret_cast<const __m256i*>(shares.tables.data());
    const __m256i highLow = _mm256_load_si256(pTable), highHigh = _mm256_load_si256(pTable + 1);
    const __m256i lowLow = _mm256_load_si256(pTable + 2), lowHigh = _mm256_load_si256(pTable + 3);
    const __m256i digit = _mm256_set1_epi8(0x0F);
    const __m256i zero = _mm256_setzero_si256();
    __m256i lowBytes = zero;   // the shares' low bytes added up, eight bytes to a lane
    __m256i highBytes = zero;  // their high bytes
    __m256i counts[DigitShares::kMaxOthers];  // matches per byte lane, up to 255 blocks
    std::int64_t totals[DigitShares::kMaxOthers] = {};
    for (int k = 0; k < shares.nOthers; ++k)
        counts[k] = zero;
    std::size_t i = 0;
    int nBlocks = 0;
    for (; i + kDigitSumBlock <= data.size(); i += kDigitSumBlock) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data.data() + i));
        const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), digit);
        const __m256i low = _mm256_and_si256(bytes, digit);
        // Each byte's two shares, looked up by its digits; sad adds eight bytes at a time.
        const __m256i lows = _mm256_add_epi64(
            _mm256_sad_epu8(_mm256_shuffle_epi8(highLow, high), zero),
            _mm256_sad_epu8(_mm256_shuffle_epi8(lowLow, low), zero));
        const __m256i highs = _mm256_add_epi64(
            _mm256_sad_epu8(_mm256_shuffle_epi8(highHigh, high), zero),
            _mm256_sad_epu8(_mm256_shuffle_epi8(lowHigh, low), zero));
        lowBytes = _mm256_add_epi64(lowBytes, lows);
        highBytes = _mm256_add_epi64(highBytes, highs);
        // A match is -1 in its lane: subtracting it counts.
        for (int k = 0; k < shares.nOthers; ++k) {
            const __m256i other = _mm256_set1_epi8(static_cast<char>(shares.others[k]));
            counts[k] = _mm256_sub_epi8(counts[k], _mm256_cmpeq_epi8(bytes, other));
        }
        if (++nBlocks == 255 || i + 2 * kDigitSumBlock > data.size()) {
            for (int k = 0; k < shares.nOthers; ++k) {
                totals[k] += SumOfLanes(_mm256_sad_epu8(counts[k], zero));
                counts[k] = zero;
            }
            nBlocks = 0;
        }
    }
    nDone = i;
    std::int64_t nSum = SumOfLanes(_mm256_add_epi64(lowBytes, _mm256_slli_epi64(highBytes, 8)));
    for (int k = 0; k < shares.nOthers; ++k)
        nSum += totals[k] * shares.otherDiffs[k];
    return nSum;
}
#else
bool HasDigitLookups()
{
    return false;
}

std::int64_t SumByDigits(std::span<const unsigned char>, const DigitShares&, std::size_t& nDone)
{
    nDone = 0;
    return 0;
}
#endif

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
    if (m_bTabularDigits) {
        for (qsizetype nDigits = 1; nDigits <= kMaxDigitRun; ++nDigits)
            m_digitRunWidths[static_cast<std::size_t>(nDigits)] = Measure(QString(nDigits, u'0'));
    }
    m_bGroupSums = groupSums == GroupSums::IfExact && MeasureGroups();
    m_bDigitSums = m_bGroupSums && HasDigitLookups() && SplitGroups();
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

// The shares from the groups of the high digit 0 and of the low digit 0, the smallest low
// share 0; whatever else they do not add up to is one of the others.
bool CCellWidthMeter::SplitGroups()
{
    const auto advance = [this](int nHigh, int nLow) {
        return m_groupAdvances[static_cast<std::size_t>(nHigh * 16 + nLow)];
    };
    std::int64_t nLowMin = advance(0, 0);
    for (int nLow = 1; nLow < 16; ++nLow)
        nLowMin = std::min(nLowMin, advance(0, nLow));
    std::array<std::int64_t, 16> high{}, low{};
    for (int n = 0; n < 16; ++n)
        low[n] = advance(0, n) - nLowMin;
    for (int n = 0; n < 16; ++n)
        high[n] = advance(n, 0) - low[0];
    m_shares.nOthers = 0;
    for (int nByte = 0; nByte < 256; ++nByte) {
        const std::int64_t nDiff = advance(nByte >> 4, nByte & 15) - high[nByte >> 4] - low[nByte & 15];
        if (nDiff == 0)
            continue;
        if (m_shares.nOthers == DigitShares::kMaxOthers)
            return false;
        m_shares.others[m_shares.nOthers] = static_cast<unsigned char>(nByte);
        m_shares.otherDiffs[m_shares.nOthers++] = nDiff;
    }
    for (int n = 0; n < 16; ++n) {
        if (high[n] < 0 || high[n] > 0xFFFF || low[n] > 0xFFFF)
            return false;
        for (const int nAt : {n, n + 16}) {
            const auto at = static_cast<std::size_t>(nAt);
            m_shares.tables[at] = static_cast<unsigned char>(high[n] & 0xFF);
            m_shares.tables[32 + at] = static_cast<unsigned char>(high[n] >> 8);
            m_shares.tables[64 + at] = static_cast<unsigned char>(low[n] & 0xFF);
            m_shares.tables[96 + at] = static_cast<unsigned char>(low[n] >> 8);
        }
    }
    return true;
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
    if (m_bDigitSums && data.size() >= kDigitSumBlock)
        sums[1] = SumByDigits(data, m_shares, i);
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
    const int nWidth = GetDigitsWidth(value);
    return nWidth >= 0 ? nWidth : GetTextWidth(QString::number(value));
}

int CCellWidthMeter::GetDigitsWidth(long value) const
{
    if (!m_bTabularDigits || value < 0)
        return -1;
    std::size_t nDigits = 1;
    for (unsigned long nRest = static_cast<unsigned long>(value); nRest >= 10; nRest /= 10)
        ++nDigits;
    return m_digitRunWidths[nDigits];
}

int CCellWidthMeter::GetTextWidth(QStringView text)
{
    if (IsDigitRun(text))
        return m_digitRunWidths[static_cast<std::size_t>(text.size())];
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
