#pragma once

#include <QFont>
#include <QHash>
#include <QString>

// Room beside a cell's text: a column is this much wider than the text it was widened for.
inline constexpr int kCellTextMargin = 15;

// Measures cell texts as the package table does (whole text in the dialog's font, plus 15),
// for use on one thread at a time away from the GUI thread. It keeps a font of its own, so
// it never shares font state with the widgets, and remembers widths by whole text only.
class CCellWidthMeter {
public:
    explicit CCellWidthMeter(const QFont& dialogFont);

    int GetTextWidth(const QString& text);

private:
    static constexpr int kMaxRemembered = 1024;

    QFont m_font;
    QHash<QString, int> m_widths;
};
