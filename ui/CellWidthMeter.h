#pragma once

#include <QFont>
#include <QHash>
#include <QString>
#include <QStringView>

#include <array>

// Room beside a cell's text: a column is this much wider than the text it was widened for.
inline constexpr int kCellTextMargin = 15;

// Measures cell texts as the package table does (whole text in the dialog's font, plus 15),
// for use on one thread at a time away from the GUI thread. It keeps a font of its own, so
// it never shares font state with the widgets, and remembers widths by whole text. The
// counters (index, current package) are new texts with every package; in a font whose digits
// all have one advance and never kern, a run of digits is as wide as any other of its length,
// so those are remembered by length.
class CCellWidthMeter {
public:
    explicit CCellWidthMeter(const QFont& dialogFont);

    int GetTextWidth(QStringView text);

private:
    static constexpr int kMaxRemembered = 1024;
    static constexpr qsizetype kMaxDigitRun = 20;

    int Measure(const QString& text) const;
    bool IsDigitRun(QStringView text) const;

    QFont m_font;
    bool m_bTabularDigits = false;
    std::array<int, kMaxDigitRun + 1> m_digitRunWidths{};  // 0: not measured yet
    QHash<QString, int> m_widths;
    QString m_strKey;  // the text being looked up, in storage kept from call to call
};
