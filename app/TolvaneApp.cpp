// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/TolvaneApp.h"

#include <memory>

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QSocketNotifier>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/CommandLine.h"
#include "app/DisplayCheck.h"
#include "console/StopSignals.h"
#include "session/SessionFiles.h"
#include "ui/AppIcon.h"
#include "ui/ConnectionTools.h"
#include "ui/TolvaneDlg.h"

#include "TolvaneVersion.h"

CTolvaneApp theApp;

int CTolvaneApp::Run(int& argc, char** argv, const CommandLine& cmd)
{
    m_options = cmd.options;
    m_presets = cmd.window;
    if (!cmd.bDisplayOption && !DisplayNamed()) {
        ReportNoDisplay();
        return 1;
    }
    // Before any thread starts, so that SIGTERM, SIGHUP and SIGINT come to the descriptor
    // and the window closes as from its close button: the session file ends complete.
    CStopSignals stopSignals;
    m_pStopSignals = &stopSignals;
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
    m_pStopSignals = nullptr;
    return m_nExitCode;
}

// The whole life of the program passes inside the dialog's modal run; there is no message
// loop of the application's own afterwards.
bool CTolvaneApp::InitInstance()
{
    CTolvaneDlg dlg;
    dlg.SetWorkerCount(m_options.nWorkers);
    dlg.SetPresets(m_presets);
    dlg.SetAllowList(m_options.allow);
    if (m_options.pRules != nullptr)
        dlg.Tools().SetRules(m_options.pRules, QFile::decodeName(m_options.strResponsesPath.c_str()));
    if (m_options.pLayouts != nullptr)
        dlg.SetLayouts(m_options.pLayouts, QFile::decodeName(m_options.strLayoutsPath.c_str()));
    if (!StartRecording(dlg)) {
        m_nExitCode = 1;
        return false;
    }
    // Set up first: a stop signal also ends the message box about a session that could not
    // be created.
    bool bStopped = false;
    QSocketNotifier notifierStop(QSocketNotifier::Read);
    if (m_pStopSignals != nullptr && m_pStopSignals->Fd() >= 0) {
        notifierStop.setSocket(m_pStopSignals->Fd());
        notifierStop.setEnabled(true);
        QObject::connect(&notifierStop, &QSocketNotifier::activated, &dlg, [&] {
            if (m_pStopSignals->Take() == 0)
                return;
            bStopped = true;
            if (QWidget* pModal = QApplication::activeModalWidget(); pModal != nullptr && pModal != &dlg)
                pModal->close();
            dlg.reject();
        });
    }
    StartSession(dlg);
    if (!bStopped)
        dlg.exec();
    return false;
}

// As the console does: a file that cannot be opened ends the start, before any window opens.
bool CTolvaneApp::StartRecording(CTolvaneDlg& dlg) const
{
    if (m_options.strRecordPath.empty())
        return true;
    const QString strError = dlg.StartRecording(QFile::decodeName(m_options.strRecordPath.c_str()));
    if (strError.isEmpty())
        return true;
    std::fprintf(stderr, "tolvane: cannot record to %s: %s\n", m_options.strRecordPath.c_str(),
                 strError.toLocal8Bit().constData());
    return false;
}

// A session that cannot be kept is no reason not to serve: the window says so and goes on.
void CTolvaneApp::StartSession(CTolvaneDlg& dlg) const
{
    if (m_options.bNoSession)
        return;
    const std::int64_t nStartUs = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    std::string path = m_options.strSessionPath;
    std::string error;
    const bool bDefault = path.empty();
    if (bDefault)
        path = NewSessionPath(SessionFolder(), nStartUs, error);
    QString strError = QString::fromLocal8Bit(error.c_str());
    if (error.empty())
        strError = dlg.StartSession(QFile::decodeName(path.c_str()), nStartUs);
    if (bDefault && strError.isEmpty())
        CleanUpSessions(SessionFolder(), path);
    if (strError.isEmpty())
        return;
    const QString strPath = QFile::decodeName(path.empty() ? SessionFolder().c_str() : path.c_str());
    QMessageBox::warning(nullptr, QStringLiteral("Session"),
                         QStringLiteral("The session cannot be kept in %1: %2\n"
                                        "Tolvane goes on without a history.")
                             .arg(strPath, strError));
}
