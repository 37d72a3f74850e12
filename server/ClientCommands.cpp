// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/ClientCommands.h"

#include "platform/Wakeup.h"

// Hands commands between threads through a mutex-guarded vector, whose atomic flag lets an idle
// taker skip the lock.
void ClientCommandQueue::Post(ClientCommand command)
{
    {
        std::lock_guard lock(m_mutex);
        m_queued.push_back(std::move(command));
        m_bQueued.store(true);
    }
    if (m_pWakeup != nullptr)
        m_pWakeup->Signal();
}

void ClientCommandQueue::Take(std::vector<ClientCommand>& commands)
{
    commands.clear();
    // A post missed here still signals after setting the flag.
    if (!m_bQueued.load())
        return;
    std::lock_guard lock(m_mutex);
    commands.swap(m_queued);
    m_bQueued.store(false);
}
