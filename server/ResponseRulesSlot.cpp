// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/ResponseRulesSlot.h"

// Swaps the rules under a mutex and counts swaps, so readers can poll without locking.
void ResponseRulesSlot::Set(std::shared_ptr<const ResponseRules> pRules)
{
    std::lock_guard lock(m_mutex);
    m_pRules = std::move(pRules);
    // Counted after the store: whoever sees it gets these rules or newer.
    m_nGeneration.fetch_add(1);
}

std::shared_ptr<const ResponseRules> ResponseRulesSlot::Get() const
{
    std::lock_guard lock(m_mutex);
    return m_pRules;
}

bool ResponseRulesSlot::Changed(std::uint64_t& nSeen) const
{
    const std::uint64_t nNow = m_nGeneration.load();
    if (nNow == nSeen)
        return false;
    nSeen = nNow;
    return true;
}
