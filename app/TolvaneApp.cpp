#include "app/TolvaneApp.h"

#include <memory>

#include <QApplication>
#include <QFile>

#include <cstdio>

#include "app/DisplayCheck.h"
#include "ui/AppIcon.h"
#include "ui/TolvaneDlg.h"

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
    return m_nExitCode;
}

// The whole life of the program passes inside the dialog's modal run; there is no message
// loop of the application's own afterwards.
bool CTolvaneApp::InitInstance()
{
    CTolvaneDlg dlg;
    dlg.SetWorkerCount(m_nWorkers);
    if (!StartRecording(dlg)) {
        m_nExitCode = 1;
        return false;
    }
    dlg.exec();
    return false;
}

// As the console does: a file that cannot be opened ends the start, before any window opens.
bool CTolvaneApp::StartRecording(CTolvaneDlg& dlg) const
{
    if (m_strRecordPath.empty())
        return true;
    const QString strError = dlg.StartRecording(QFile::decodeName(m_strRecordPath.c_str()));
    if (strError.isEmpty())
        return true;
    std::fprintf(stderr, "tolvane: cannot record to %s: %s\n", m_strRecordPath.c_str(),
                 strError.toLocal8Bit().constData());
    return false;
}
