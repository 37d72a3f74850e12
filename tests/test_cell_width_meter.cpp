// SPDX-License-Identifier: GPL-3.0-or-later
#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include "ui/CellWidthMeter.h"

namespace {

// Builds new metrics on every call, so no earlier text can influence the reference value.
int DirectWidth(const QFont& font, const QString& text)
{
    return QFontMetrics(font).horizontalAdvance(text) + kCellTextMargin;
}

// The size is set in pixels, so the widths don't follow the screen's DPI. The summing test
// requires a font for which SumsGroups() is true.
QFont DialogSans()
{
    QFont font("DejaVu Sans");
    font.setPixelSize(11);
    return font;
}

// Renders bytes as two-digit upper-case groups: {0xFA, 0xDA} with bCut gives "<FA><DA>...".
QString Groups(const std::vector<int>& bytes, bool bCut = false)
{
    QString text;
    for (int b : bytes)
        text += QString::asprintf("<%02X>", b);
    return bCut ? text + "..." : text;
}

// The meter remembers widths; whatever it has seen before, each answer must be the one a
// fresh measurement of that very text gives.
TEST(CellWidthMeter, AgreesWithDirectMeasurementInEveryFont)
{
    // Near misses of the group form are included: lower-case digits, a missing bracket, two dots
    // for three, and digits that are not hexadecimal.
    const QStringList texts{"1", "7", "10", "99", "100", "1000", "65535", "2147483647", "11111",
                            "88888", "", "0", "<00><0A><FF>", "tolvane-send", "Interval: 5ms",
                            QString::fromLatin1("\xE9t\xE9"), "123456789012345678901234567890",
                            "<0A>", "<0a>", "<0A", "...", "<AA>..", "<GG>"};
    for (const QString& family : {QString(), QStringLiteral("DejaVu Serif"), QStringLiteral("DejaVu Sans Mono")}) {
        QFont font = QApplication::font();
        if (!family.isEmpty())
            font.setFamily(family);
        SCOPED_TRACE(font.toString().toStdString());
        CCellWidthMeter meter(font);
        // The second round repeats texts this meter has already answered.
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
    // The step of 37 runs from 1 to 19981, passing through every length from one to five digits.
    for (int n = 1; n <= 20000; n += 37) {
        const QString text = QString::number(n);
        ASSERT_EQ(meter.GetTextWidth(text), DirectWidth(font, text)) << n;
    }
}

// Data texts: the kerning pairs inside groups, the cut mark, long random runs. Summed where
// the font allows it, measured whole where not (forced here): the same widths either way.
TEST(CellWidthMeter, DataTextsAgreeWithDirectMeasurementSummedOrNot)
{
    const QFont font = DialogSans();
    std::vector<QString> texts = {Groups({0xAA}), Groups({0xAC, 0xBC, 0xDA, 0xFA}),
                                  Groups({0xAA, 0xAA, 0xAA}), Groups({0xFA, 0xDA}, true),
                                  Groups(std::vector<int>(1000, 0xAA), true)};
    // A fixed seed repeats the same rows on each run, so a failure can be reproduced.
    QRandomGenerator random(2026);
    for (int i = 0; i < 300; ++i) {
        // bounded(1000) yields 0 to 999, hence 1 to 1000 bytes and never an empty row.
        std::vector<int> bytes(1 + random.bounded(1000));
        for (int& b : bytes)
            b = static_cast<int>(random.bounded(256));
        texts.push_back(Groups(bytes, bytes.size() == 1000 && i % 2 == 0));
    }
    CCellWidthMeter summing(font);
    CCellWidthMeter whole(font, CCellWidthMeter::GroupSums::Never);
    // Without these two checks both meters might work the same way, and the comparison would prove
    // nothing about summing.
    EXPECT_TRUE(summing.SumsGroups());
    EXPECT_FALSE(whole.SumsGroups());
    for (const QString& text : texts) {
        const int nDirect = DirectWidth(font, text);
        ASSERT_EQ(summing.GetTextWidth(text), nDirect) << text.left(40).toStdString();
        ASSERT_EQ(whole.GetTextWidth(text), nDirect) << text.left(40).toStdString();
    }
}

// The widths counted from numbers and summed from bytes must be those of the rendered texts:
// random data with and without the cut mark, the kerning pairs, numbers of every length.
TEST(CellWidthMeter, WidthsFromBytesAndNumbersEqualThoseOfTheirTexts)
{
    std::vector<std::vector<int>> data = {{0xAA}, {0xAC, 0xBC, 0xDA, 0xFA}, {0xFA, 0xDA, 0xAF},
                                          std::vector<int>(1000, 0xAA)};
    QRandomGenerator random(64);
    for (int i = 0; i < 200; ++i) {
        std::vector<int> bytes(i % 4 == 0 ? 1000 : 1 + random.bounded(1000));
        for (int& b : bytes)
            b = static_cast<int>(random.bounded(256));
        data.push_back(bytes);
    }
    const std::vector<long> numbers = {0, 7, 24, 99, 1024, 65535, 65559, 2147483647, -1, -250};
#if defined(__x86_64__) && defined(__GNUC__)
    // Its kerned groups are a few: where the processor can, the sums below go by digits.
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_TRUE(CCellWidthMeter(DialogSans()).SumsByDigits());
    }
#endif
    for (const QFont& font : {DialogSans(), QApplication::font(), QFont("DejaVu Serif")}) {
        SCOPED_TRACE(font.toString().toStdString());
        CCellWidthMeter meter(font);
        CCellWidthMeter texts(font, CCellWidthMeter::GroupSums::Never);
        for (const std::vector<int>& bytes : data) {
            const std::vector<unsigned char> raw(bytes.begin(), bytes.end());
            for (const bool bCut : {false, true}) {
                const int nSummed = meter.GetGroupsWidth(raw, bCut);
                if (meter.SumsGroups())
                    ASSERT_EQ(nSummed, texts.GetTextWidth(Groups(bytes, bCut))) << bytes.size();
                else
                    ASSERT_EQ(nSummed, -1);
            }
        }
        EXPECT_EQ(meter.GetGroupsWidth({}, false), -1);
        for (const long n : numbers)
            EXPECT_EQ(meter.GetNumberWidth(n), DirectWidth(font, QString::number(n))) << n;
    }
}

}  // namespace
