// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/SendPackageDlg.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "protocol/HexGroups.h"
#include "protocol/PackageHeader.h"

namespace {

void SetUpSpin(QSpinBox& spin, int nMin, int nMax, int nValue)
{
    spin.setRange(nMin, nMax);
    spin.setValue(nValue);
}

// A tag holds bytes; its text is taken as Latin-1.
bool TagBytes(const QString& strTag, unsigned char* tagName)
{
    // Checked before the conversion, because toLatin1 cannot represent characters above U+00FF and
    // would not report them.
    for (const QChar c : strTag) {
        if (c.unicode() > 0xFF)
            return false;
    }
    const QByteArray latin1 = strTag.toLatin1();
    if (latin1.size() > static_cast<long long>(kTagNameSize))
        return false;
    // Copies just the tag's own bytes; a shorter tag leaves the rest of `tagName` as it was.
    std::copy(latin1.begin(), latin1.end(), tagName);
    return true;
}

}  // namespace

// Spaces are dropped before pairing, so "0 6" reads like "06", and "1A" gives 1 << 4 | 10 = 26.
// Empty text succeeds with no bytes. On failure `bytes` is not restored: an odd digit count leaves
// it untouched, a bad digit leaves the pairs before it.
bool ParseHexText(const QString& strHex, std::vector<unsigned char>& bytes)
{
    QString strDigits = strHex;
    strDigits.remove(u' ');
    if (strDigits.size() % 2 != 0)
        return false;
    bytes.clear();
    for (qsizetype i = 0; i < strDigits.size(); i += 2) {
        const int nHex[2] = {HexDigitValue(strDigits[i].toLatin1()),
                              HexDigitValue(strDigits[i + 1].toLatin1())};
        if (nHex[0] < 0 || nHex[1] < 0)
            return false;
        bytes.push_back(static_cast<unsigned char>(nHex[0] << 4 | nHex[1]));
    }
    return true;
}

CSendPackageDlg::CSendPackageDlg(const QString& strClient, QWidget* pParent)
    : QDialog(pParent), m_radioHex(QStringLiteral("&Hex")), m_radioText(QStringLiteral("&Text"))
{
    setWindowTitle(QStringLiteral("Send Package to %1").arg(strClient));
    // Room for the whole title beside the title bar's buttons.
    setMinimumWidth(fontMetrics().horizontalAdvance(windowTitle()) * 5 / 4 + 120);
    SetUpSpin(m_spinType, 0, 65535, 0);
    SetUpSpin(m_spinTotal, 0, 65535, 1);
    SetUpSpin(m_spinCurrent, 0, 65535, 1);
    SetUpSpin(m_spinRepeat, 1, 1000000, 1);
    SetUpSpin(m_spinInterval, 0, 3600000, 0);
    m_spinInterval.setSuffix(QStringLiteral(" ms"));
    m_editTag.setMaxLength(static_cast<int>(kTagNameSize));
    m_radioHex.setChecked(true);
    auto* pDataKind = new QHBoxLayout;
    pDataKind->addWidget(&m_radioHex);
    pDataKind->addWidget(&m_radioText);
    auto* pForm = new QFormLayout;
    pForm->addRow(QStringLiteral("T&ype:"), &m_spinType);
    pForm->addRow(QStringLiteral("T&ag:"), &m_editTag);
    pForm->addRow(QStringLiteral("T&otal:"), &m_spinTotal);
    pForm->addRow(QStringLiteral("&Current:"), &m_spinCurrent);
    pForm->addRow(QStringLiteral("&Data:"), &m_editData);
    pForm->addRow(QString(), pDataKind);
    pForm->addRow(QStringLiteral("&Repeat:"), &m_spinRepeat);
    pForm->addRow(QStringLiteral("&Interval:"), &m_spinInterval);
    auto* pButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    pButtons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("&Send"));
    connect(pButtons, &QDialogButtonBox::accepted, this, &CSendPackageDlg::Accept);
    connect(pButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addLayout(pForm);
    pLayout->addWidget(&m_labelError);
    pLayout->addWidget(pButtons);
}

std::vector<unsigned char> CSendPackageDlg::Package(QString& strError) const
{
    PackageHeader header;
    header.type = static_cast<std::uint16_t>(m_spinType.value());
    header.totalPackages = static_cast<std::uint16_t>(m_spinTotal.value());
    header.currentPackage = static_cast<std::uint16_t>(m_spinCurrent.value());
    if (!TagBytes(m_editTag.text(), header.tagName)) {
        strError = QStringLiteral("The tag holds at most 16 characters up to U+00FF.");
        return {};
    }
    std::vector<unsigned char> data;
    if (m_radioHex.isChecked() && !ParseHexText(m_editData.text(), data)) {
        strError = QStringLiteral("The data is not hex: pairs of digits 0-9, A-F.");
        return {};
    }
    if (m_radioText.isChecked()) {
        const QByteArray utf8 = m_editData.text().toUtf8();
        data.assign(utf8.begin(), utf8.end());
    }
    // The cap keeps the cast from wrapping: 70000 bytes of text would give 4464, but are cut to
    // 65535. The insert below uses the same length, so header and data agree.
    header.dataLength = static_cast<std::uint16_t>(std::min<std::size_t>(data.size(), 65535));
    std::vector<unsigned char> bytes(kHeaderSize);
    EncodePackageHeader(header, bytes.data());
    bytes.insert(bytes.end(), data.begin(), data.begin() + header.dataLength);
    return bytes;
}

void CSendPackageDlg::Accept()
{
    QString strError;
    // Emptiness can signal an error because a valid package holds at least its header, even
    // without data.
    if (Package(strError).empty()) {
        m_labelError.setText(strError);
        return;
    }
    accept();
}
