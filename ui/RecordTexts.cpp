// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/RecordTexts.h"

#include <QStringList>

#include <algorithm>
#include <cstring>

#include "protocol/ConsoleText.h"
#include "protocol/HexGroups.h"
#include "protocol/LayoutValues.h"
#include "protocol/PackageLayouts.h"
#include "protocol/PackageRecord.h"
#include "protocol/RowExport.h"
#include "protocol/RowTexts.h"

namespace {

// Turns a package record into the texts the window shows: tooltip, title, data as text or hex, and
// the full details. The small helpers format one byte run, field or dump line, and the public
// functions join their results. RecordDetailsText brings most of them together: header fields,
// then the values of a layout if there is one, then a hex dump. Data is read only as far as
// KeptDataLength, which can be less than the length the package states.
constexpr std::size_t kToolTipDataBytes = 64;
constexpr std::size_t kDumpLineBytes = 16;

// A middle dot, not ".", so that a byte that cannot be shown is not read as a full stop or
// as "…", the mark of a cut.
QChar ShownChar(unsigned char byte)
{
    // The range ends before 0x7F, a control character. 0x41 shows as "A"; 0x0A, 0x7F and 0xC3 each
    // show as a dot.
    return byte >= 0x20 && byte < 0x7F ? QChar(byte) : QChar(u'\u00B7');
}

QString BytesAsText(const unsigned char* pBytes, std::size_t nBytes)
{
    // The string starts without contents, so the loop must write each position. One character per
    // byte keeps the dump's text column in step with its hex.
    QString text(static_cast<qsizetype>(nBytes), Qt::Uninitialized);
    for (std::size_t i = 0; i < nBytes; ++i)
        text[static_cast<qsizetype>(i)] = ShownChar(pBytes[i]);
    return text;
}

QString BytesAsHex(const unsigned char* pBytes, std::size_t nBytes)
{
    // Three bytes take 8 characters, as in "00 0A FF". Zero bytes need their own case, because 0 *
    // 3 - 1 would wrap around in an unsigned type. The spaces are filled in beforehand and the
    // loop sets just the digits.
    QString text(static_cast<qsizetype>(nBytes > 0 ? nBytes * 3 - 1 : 0), u' ');
    for (std::size_t i = 0; i < nBytes; ++i) {
        const ByteGroup& group = kByteGroups[pBytes[i]];
        text[static_cast<qsizetype>(3 * i)] = QLatin1Char(group[1]);
        text[static_cast<qsizetype>(3 * i + 1)] = QLatin1Char(group[2]);
    }
    return text;
}

QString FieldLine(int nColumn, unsigned nValue)
{
    // The hex digits are built on their own so that toUpper leaves the heading and the "0x" alone:
    // 42 gives "42 (0x002A)". Four digits is a minimum width; a larger number is not cut.
    return QStringLiteral("%1: %2 (0x%3)")
        .arg(QLatin1String(kColumnHeadings[nColumn]))
        .arg(nValue)
        .arg(QStringLiteral("%1").arg(nValue, 4, 16, QChar(u'0')).toUpper());
}

QString CellText(const PackageRecord& record, int nColumn)
{
    wchar_t pTempBuf[kTextBufSize];
    const std::size_t nLen = RenderRecordCell(pTempBuf, nColumn, record);
    // The length returned decides how much is copied, so no terminating zero is looked for.
    return QString::fromWCharArray(pTempBuf, static_cast<qsizetype>(nLen));
}

// "00000010  41 42 ... 4F  50 ...  |AB...|": offset, sixteen bytes in two halves, the text.
QString DumpLine(const unsigned char* pData, std::size_t nOffset, std::size_t nBytes)
{
    QString line = QStringLiteral("%1 ").arg(nOffset, 8, 16, QChar(u'0')).toUpper();
    for (std::size_t i = 0; i < kDumpLineBytes; ++i) {
        if (i % 8 == 0)
            line += u' ';
        // A short last line gets three spaces for each missing byte, the width of one byte and its
        // blank, so that its text column lines up with the lines above.
        line += i < nBytes ? BytesAsHex(pData + nOffset + i, 1) + u' ' : QStringLiteral("   ");
    }
    return line + QStringLiteral(" |") + BytesAsText(pData + nOffset, nBytes) + u'|';
}

QString DataHeading(const PackageRecord& record)
{
    const std::size_t nKept = record.KeptDataLength();
    // Both numbers appear only when the record holds less than the package carried, so that the
    // dump below is not taken for the whole.
    if (record.DataLength() > nKept)
        return QStringLiteral("Data: first %1 of %2 data bytes").arg(nKept).arg(record.DataLength());
    return nKept == 1 ? QStringLiteral("Data: 1 byte") : QStringLiteral("Data: %1 bytes").arg(nKept);
}

}  // namespace

QString SenderAndTimeText(const PackageRecord& record)
{
    return QString::fromStdString(SenderText(record.sender)) + QStringLiteral(" \u00B7 ") +
           QString::fromStdString(ArrivalTimeText(record.nArrivalMs));
}

QString DataAsText(const PackageRecord& record, std::size_t nMax)
{
    const std::size_t nKept = record.KeptDataLength();
    // The "…" stands for kept bytes beyond nMax. With the default nMax, the largest std::size_t,
    // nothing is ever cut.
    if (nKept <= nMax)
        return BytesAsText(record.Data(), nKept);
    return BytesAsText(record.Data(), nMax) + QChar(0x2026);
}

QString DataAsHex(const PackageRecord& record)
{
    return BytesAsHex(record.Data(), record.KeptDataLength());
}

QString WholeTagText(const PackageRecord& record)
{
    const PackageHeader header = record.Header();
    const char* pTag = reinterpret_cast<const char*>(header.tagName);
    // A tag that fills all its bytes has no zero at the end, so the search is bounded by
    // kTagNameSize and finding none means the full length. pTag points into the local header,
    // which must live until the text is built.
    const void* pZero = std::memchr(pTag, 0, kTagNameSize);
    const std::size_t nLen =
        pZero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(pZero) - pTag)
                         : kTagNameSize;
    std::string text;
    AppendConsoleLatin1(text, std::string_view(pTag, nLen));
    return QString::fromStdString(text);
}

QString RecordToolTip(const PackageRecord& record, int nColumn)
{
    QString strTip = SenderAndTimeText(record) + u'\n';
    if (nColumn == kTagColumn)
        strTip += QStringLiteral("Tag: %1\n").arg(WholeTagText(record));
    return strTip + DataAsText(record, kToolTipDataBytes);
}

QString RecordDetailsTitle(const PackageRecord& record)
{
    return QStringLiteral("Package %1 from %2")
        .arg(record.nPackageIndex)
        .arg(SenderAndTimeText(record));
}

// The header fields under the table's column headings, in column order.
QStringList RecordValueLines(const PackageRecord& record, const PackageLayout& layout)
{
    // A first pass finds the widest name, type and hex run, so that the second can pad every line
    // to the same columns. A field of 4 bytes needs 4 * 3 - 1 = 11 characters of hex.
    qsizetype nName = 0;
    qsizetype nAs = 0;
    qsizetype nBytes = 0;
    for (const LayoutField& field : layout.fields) {
        nName = std::max(nName, static_cast<qsizetype>(field.name.size()));
        nAs = std::max(nAs, static_cast<qsizetype>(field.as.size()));
        nBytes = std::max(nBytes, static_cast<qsizetype>(field.nSize * 3 - 1));
    }
    QStringList lines;
    const std::size_t nKept = record.KeptDataLength();
    for (const LayoutField& field : layout.fields) {
        // How many of the field's bytes were kept: a field of 4 bytes at 6 with 8 kept has 2.
        // Comparing nAt first keeps the unsigned subtraction from wrapping when the field starts
        // past the end.
        const std::size_t nHave = field.nAt < nKept ? std::min(field.nSize, nKept - field.nAt) : 0;
        const FieldValue value = DecodeField(field, record.Data(), nKept);
        const QString strValue = value.kind == FieldValue::Kind::None
                                     ? QStringLiteral("(past the %1 kept data bytes)").arg(nKept)
                                     : QString::fromStdString(FieldValueText(field, value));
        // A negative width pads on the right, which aligns the text to the left.
        lines << QStringLiteral("  %1 at %2 %3 %4 = %5")
                     .arg(QString::fromStdString(field.name), -static_cast<int>(nName))
                     .arg(field.nAt, -4)
                     .arg(QString::fromStdString(field.as), -static_cast<int>(nAs))
                     .arg(BytesAsHex(record.Data() + field.nAt, nHave), -static_cast<int>(nBytes))
                     .arg(strValue);
    }
    return lines;
}

QString RecordDetailsText(const PackageRecord& record, const PackageLayout* pLayout)
{
    const PackageHeader header = record.Header();
    QStringList lines;
    // The numbers given to FieldLine are table columns and choose the heading, so they must follow
    // the order of kColumnHeadings. The value for column 2 is worked out here, as data length plus
    // header size. The empty string at the end makes a blank line before the next section.
    lines << QStringLiteral("Sender: %1").arg(QString::fromStdString(SenderText(record.sender)))
          << QStringLiteral("Arrival time: %1")
                 .arg(QString::fromStdString(ArrivalTimeText(record.nArrivalMs)))
          << QStringLiteral("Index: %1").arg(record.nPackageIndex) << FieldLine(1, header.type)
          << FieldLine(2, header.dataLength + static_cast<unsigned>(kHeaderSize))
          << QStringLiteral("Tag name: %1").arg(BytesAsHex(header.tagName, kTagNameSize))
          << QStringLiteral("Tag name as text: %1").arg(CellText(record, kTagColumn))
          << FieldLine(4, header.totalPackages) << FieldLine(5, header.currentPackage)
          << FieldLine(6, header.dataLength) << QString();
    if (pLayout != nullptr)
        lines << QStringLiteral("Values (layout for %1):").arg(QString::fromStdString(pLayout->when.Describe()))
              << RecordValueLines(record, *pLayout) << QString();
    lines << DataHeading(record);
    const std::size_t nKept = record.KeptDataLength();
    // 40 kept bytes give lines at offsets 0, 16 and 32, the last with 8 bytes. With none kept, the
    // heading "Data: 0 bytes" stands alone.
    for (std::size_t nOffset = 0; nOffset < nKept; nOffset += kDumpLineBytes)
        lines << DumpLine(record.Data(), nOffset, std::min(kDumpLineBytes, nKept - nOffset));
    return lines.join(u'\n');
}
