#include "TolvaneApp.h"

#include <memory>

#include <QApplication>

#include "AppIcon.h"
#include "DisplayCheck.h"
#include "TolvaneDlg.h"

CTolvaneApp theApp;

int CTolvaneApp::Run(int& argc, char** argv, bool bDisplayOption)
{
    if (!bDisplayOption && !DisplayNamed()) {
        ReportNoDisplay();
        return 1;
    }
    std::unique_ptr<QApplication> pApp;
    {
        CDisplayOpenGuard guard;
        pApp = std::make_unique<QApplication>(argc, argv);
    }
    // Kept as the settings key of old; the program stores nothing under it.
    QApplication::setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));
    QApplication::setApplicationVersion(QStringLiteral(TOLVANE_VERSION));
    QApplication::setWindowIcon(AppIcon());
    InitInstance();
    return 0;
}

// The whole life of the program passes inside the dialog's modal run; there is no message
// loop of the application's own afterwards.
bool CTolvaneApp::InitInstance()
{
    CTolvaneDlg dlg;
    dlg.exec();
    return false;
}
