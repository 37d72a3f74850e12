// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>

#include <vector>

// The Clients window's "Send Package..." form: the header fields, the data as hex or as
// text, and how often to send it.
class CSendPackageDlg : public QDialog {
    Q_OBJECT

public:
    explicit CSendPackageDlg(const QString& strClient, QWidget* pParent = nullptr);

    // The framed package, or an empty vector with `strError` set when a field is wrong.
    std::vector<unsigned char> Package(QString& strError) const;
    int RepeatCount() const { return m_spinRepeat.value(); }
    int IntervalMs() const { return m_spinInterval.value(); }

    QSpinBox m_spinType;
    QLineEdit m_editTag;
    QSpinBox m_spinTotal;
    QSpinBox m_spinCurrent;
    QLineEdit m_editData;
    QRadioButton m_radioHex;
    QRadioButton m_radioText;
    QSpinBox m_spinRepeat;
    QSpinBox m_spinInterval;
    QLabel m_labelError;

private:
    void Accept();
};

// "06 00 AA" (spaces optional) into bytes; false when a digit is not hex or one is missing.
bool ParseHexText(const QString& strHex, std::vector<unsigned char>& bytes);
