// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/ConnectionTools.h"

#include <QMenu>
#include <QWidget>

#include "server/ServerThread.h"
#include "ui/ClientsDlg.h"
#include "ui/ClientsModel.h"
#include "ui/ResponsesDlg.h"

CConnectionTools::CConnectionTools(Wakeup& wakeup, QWidget* pWindow)
    : QObject(pWindow), m_pWindow(pWindow), m_commands(&wakeup),
      m_pModel(std::make_unique<CClientsModel>(m_registry, m_commands)),
      m_actionClients(QStringLiteral("C&lients"), this),
      m_actionResponses(QStringLiteral("Res&ponses..."), this)
{
    m_events.Add(&m_registry);
    m_actionClients.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    m_actionClients.setShortcutContext(Qt::WindowShortcut);
    pWindow->addAction(&m_actionClients);
    connect(&m_actionClients, &QAction::triggered, this, [this] { ShowClients(); });
    connect(&m_actionResponses, &QAction::triggered, this, [this] { ShowResponses(); });
}

// Defined here because the unique_ptr members need the complete dialog and model types to delete
// them.
CConnectionTools::~CConnectionTools() = default;

void CConnectionTools::AddToMenus(QMenu& menuSystem, QMenu& menuTable, QAction* pBeforeTable)
{
    menuSystem.addAction(&m_actionClients);
    menuSystem.addAction(&m_actionResponses);
    menuTable.insertAction(pBeforeTable, &m_actionClients);
    menuTable.insertAction(pBeforeTable, &m_actionResponses);
}

void CConnectionTools::FillArgs(ServerThreadArgs& args)
{
    args.pEvents = &m_events;
    args.pCommands = &m_commands;
    args.pRules = &m_rules.Slot();
}

CClientsDlg& CConnectionTools::ShowClients()
{
    if (!m_pClientsDlg) {
        m_pClientsDlg = std::make_unique<CClientsDlg>(*m_pModel, m_pWindow);
        connect(m_pClientsDlg.get(), &CClientsDlg::ShowInHistory, this, &CConnectionTools::ShowInHistory);
        if (!m_clientsMenuActions.isEmpty())
            m_pClientsDlg->ContextMenu().addSeparator();
        m_pClientsDlg->ContextMenu().addActions(m_clientsMenuActions);
        emit WindowCreated(m_pClientsDlg.get(), QStringLiteral("Clients"));
    }
    m_pClientsDlg->show();
    m_pClientsDlg->raise();
    m_pClientsDlg->activateWindow();
    return *m_pClientsDlg;
}

CResponsesDlg& CConnectionTools::ShowResponses()
{
    if (!m_pResponsesDlg) {
        m_pResponsesDlg = std::make_unique<CResponsesDlg>(m_rules, m_pWindow);
        connect(m_pResponsesDlg.get(), &CResponsesDlg::RulesChanged, this, &CConnectionTools::RulesChanged);
        emit WindowCreated(m_pResponsesDlg.get(), QStringLiteral("Responses"));
    }
    m_pResponsesDlg->ShowRules();
    m_pResponsesDlg->show();
    m_pResponsesDlg->raise();
    m_pResponsesDlg->activateWindow();
    return *m_pResponsesDlg;
}
