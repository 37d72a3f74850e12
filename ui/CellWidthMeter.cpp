#include "CellWidthMeter.h"

#include <QFontMetrics>
#include <QFontMetricsF>

#include <algorithm>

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
}

CCellWidthMeter::CCellWidthMeter(const QFont& dialogFont)
    : m_font(OwnCopy(dialogFont)), m_bTabularDigits(HasTabularDigits(m_font))
{
}

int CCellWidthMeter::GetTextWidth(QStringView text)
{
    if (IsDigitRun(text)) {
        int& nWidth = m_digitRunWidths[static_cast<std::size_t>(text.size())];
        if (nWidth == 0)
            nWidth = Measure(text.toString());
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
    return QFontMetrics(m_font).horizontalAdvance(text) + kCellTextMargin;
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
