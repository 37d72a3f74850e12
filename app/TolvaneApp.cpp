#include "TolvaneApp.h"

#include <QApplication>
#include <QLabel>

CTolvaneApp theApp;

// Placeholder until the dialog lands.
int CTolvaneApp::Run(int& argc, char** argv)
{
    QApplication app(argc, argv);
    QLabel label("Tolvane");
    label.show();
    return app.exec();
}
