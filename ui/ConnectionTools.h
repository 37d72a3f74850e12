// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QAction>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

#include "platform/Wakeup.h"
#include "server/ClientCommands.h"
#include "server/ClientRegistry.h"
#include "server/ConnectionEventsFanOut.h"
#include "ui/RulesInEffect.h"

class CClientsDlg;
class CClientsModel;
class CResponsesDlg;
class QMenu;
class QWidget;
class ResponseRules;
struct ServerThreadArgs;

// What the main window adds for clients and answers: the session's clients registry, the
// command queue, the rules in effect, and the "Clients" (Ctrl+L) and "Responses..." entries
// with their windows. Outlives every worker run.
class CConnectionTools : public QObject {
    Q_OBJECT

public:
    CConnectionTools(Wakeup& wakeup, QWidget* pWindow);
    ~CConnectionTools() override;

    // Puts both entries into the menus, before `pBeforeTable` in the table's (null: at the end).
    void AddToMenus(QMenu& menuSystem, QMenu& menuTable, QAction* pBeforeTable);
    // Gives a worker run the registry (through the fan-out), the queue and the rules.
    void FillArgs(ServerThreadArgs& args);
    // The fan-out the run is told through; further sinks (the session store) join it here.
    ConnectionEventsFanOut& Events() { return m_events; }

    // The rules of `pRules` from `strPath`; none: the default.
    void SetRules(std::shared_ptr<const ResponseRules> pRules, const QString& strPath)
    {
        m_rules.Set(std::move(pRules), strPath);
        emit RulesChanged();
    }
    const std::shared_ptr<const ResponseRules>& Rules() const { return m_rules.Rules(); }
    const QString& RulesPath() const { return m_rules.Path(); }

    // An entry of the main window's (Graph...) that the Clients window's menu offers too.
    void AddClientsMenuAction(QAction* pAction) { m_clientsMenuActions.append(pAction); }
    CClientsDlg& ShowClients();
    CResponsesDlg& ShowResponses();
    CClientsModel& ClientsModel() { return *m_pModel; }
    QAction& ClientsAction() { return m_actionClients; }
    QAction& ResponsesAction() { return m_actionResponses; }

signals:
    // From the Clients window: show this connection's packages in History.
    void ShowInHistory(std::uint64_t nConnection);
    // A window of the tools was just made, not yet shown: "Clients" or "Responses".
    void WindowCreated(QWidget* pWindow, const QString& strName);
    // Other rules are in effect.
    void RulesChanged();

private:
    QWidget* m_pWindow;
    ClientRegistry m_registry;
    ClientCommandQueue m_commands;
    ConnectionEventsFanOut m_events;
    CRulesInEffect m_rules;
    std::unique_ptr<CClientsModel> m_pModel;
    std::unique_ptr<CClientsDlg> m_pClientsDlg;
    std::unique_ptr<CResponsesDlg> m_pResponsesDlg;
    QAction m_actionClients;
    QAction m_actionResponses;
    QList<QAction*> m_clientsMenuActions;
};
