#include <QApplication>

#include <gtest/gtest.h>

// Qt widget tests need the application object before any test makes a widget.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
