#include "CellWidthMeter.h"

#include <QFontMetrics>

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
}

CCellWidthMeter::CCellWidthMeter(const QFont& dialogFont) : m_font(OwnCopy(dialogFont))
{
}

int CCellWidthMeter::GetTextWidth(const QString& text)
{
    const auto it = m_widths.constFind(text);
    if (it != m_widths.constEnd())
        return it.value();
    const int nWidth = QFontMetrics(m_font).horizontalAdvance(text) + kCellTextMargin;
    if (m_widths.size() >= kMaxRemembered)
        m_widths.clear();
    m_widths.insert(text, nWidth);
    return nWidth;
}
