// SPDX-License-Identifier: GPL-3.0-or-later
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include "ui/ListenDlg.h"

namespace {

// Takes the address stored under Qt::UserRole rather than the item's visible text, so the tests
// compare plain addresses whatever the list displays.
QStringList ChoiceAddresses(QListWidget& list)
{
    QStringList addresses;
    for (int i = 0; i < list.count(); ++i)
        addresses << list.item(i)->data(Qt::UserRole).toString();
    return addresses;
}

TEST(ListenDlg, OffersEveryAddressAndTheMachinesOwn)
{
    CListenDlg dlg{QString(), QString()};
    EXPECT_EQ(dlg.AddressText(), QStringLiteral("0.0.0.0"));
    const QStringList addresses = ChoiceAddresses(dlg.Addresses());
    // Fatal, because entries 0 and 1 are read right below.
    ASSERT_GE(addresses.size(), 3);
    EXPECT_EQ(addresses[0], QStringLiteral("0.0.0.0"));
    EXPECT_EQ(addresses[1], QStringLiteral("::"));
    EXPECT_TRUE(addresses.contains(QStringLiteral("127.0.0.1"))) << addresses.join(' ').toStdString();
    dlg.Addresses().setCurrentRow(static_cast<int>(addresses.indexOf(QStringLiteral("127.0.0.1"))));
    EXPECT_EQ(dlg.AddressText(), QStringLiteral("127.0.0.1"));
}

TEST(ListenDlg, ChecksBothTextsAndKeepsWhatWasTyped)
{
    // The order matters: the second case is the last good one, and the texts of the last, bad one
    // are still in the fields for the OK part below, which expects cases[4].szError.
    const struct {
        const char* szAddress;
        const char* szAllow;
        const char* szError;  // "" when good
    } cases[] = {
        {"127.0.0.2", "127.0.0.3/32, ::1", ""},
        {"::1", "", ""},
        {"127.0.0.2:5020", "", "--listen '127.0.0.2:5020': the port goes into the Port field"},
        {"300.1.1.1", "", "--listen '300.1.1.1': not an IPv4 address"},
        {"127.0.0.2", "10.0.0.0/33",
         "--allow '10.0.0.0/33': '10.0.0.0/33' has a prefix length that is not 0 to 32"},
    };
    CListenDlg dlg(QStringLiteral("127.0.0.9"), QString());
    for (const auto& c : cases) {
        dlg.AddressField().setText(QString::fromUtf8(c.szAddress));
        dlg.AllowField().setText(QString::fromUtf8(c.szAllow));
        EXPECT_EQ(dlg.Check().toStdString(), c.szError) << c.szAddress << " " << c.szAllow;
    }
    // "::1" comes from the second case; the three bad ones after it did not replace it.
    EXPECT_EQ(dlg.Listen().address.AddressText(), "::1") << "the last good texts stay in effect";

    // OK with a bad text: a message box, and the dialog stays open with the texts typed.
    dlg.show();
    QString strBox;
    // Queued before accept(), which blocks in the message box; the box's own event loop then runs
    // this.
    QTimer::singleShot(0, [&strBox] {
        if (auto* pBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            strBox = pBox->text();
            pBox->accept();
        }
    });
    dlg.accept();
    EXPECT_EQ(strBox.toStdString(), cases[4].szError);
    EXPECT_TRUE(dlg.isVisible());
    // Rejected is 0, the value a QDialog's result has until the dialog is finished, so the refused
    // OK left it untouched.
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_EQ(dlg.AllowText(), QStringLiteral("10.0.0.0/33"));
    dlg.AllowField().setText(QStringLiteral("127.0.0.0/8"));
    dlg.accept();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.Allow().Text(), "127.0.0.0/8");
}

}  // namespace
