#include <QApplication>
#include <QFont>
#include <QFontMetrics>

#include <gtest/gtest.h>

#include "CellWidthMeter.h"

namespace {

int DirectWidth(const QFont& font, const QString& text)
{
    return QFontMetrics(font).horizontalAdvance(text) + kCellTextMargin;
}

// The meter remembers widths; whatever it has seen before, each answer must be the one a
// fresh measurement of that very text gives.
TEST(CellWidthMeter, AgreesWithDirectMeasurementInEveryFont)
{
    const QStringList texts{"1", "7", "10", "99", "100", "1000", "65535", "2147483647", "11111",
                            "88888", "", "0", "<00><0A><FF>", "tolvane-send", "Interval: 5ms",
                            QString::fromLatin1("\xE9t\xE9"), "123456789012345678901234567890"};
    for (const QString& family : {QString(), QStringLiteral("DejaVu Serif"), QStringLiteral("DejaVu Sans Mono")}) {
        QFont font = QApplication::font();
        if (!family.isEmpty())
            font.setFamily(family);
        SCOPED_TRACE(font.toString().toStdString());
        CCellWidthMeter meter(font);
        for (int nRound = 0; nRound < 2; ++nRound) {
            for (const QString& text : texts) {
                SCOPED_TRACE(text.toStdString());
                EXPECT_EQ(meter.GetTextWidth(text), DirectWidth(font, text));
            }
        }
    }
}

TEST(CellWidthMeter, CountersAgreeWithDirectMeasurement)
{
    const QFont font = QApplication::font();
    CCellWidthMeter meter(font);
    for (int n = 1; n <= 20000; n += 37) {
        const QString text = QString::number(n);
        ASSERT_EQ(meter.GetTextWidth(text), DirectWidth(font, text)) << n;
    }
}

}  // namespace
