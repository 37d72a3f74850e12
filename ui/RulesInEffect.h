// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <memory>

#include "server/ResponseRulesSlot.h"

class ResponseRules;

// The response rules the window's runs answer with, and the file they came from; none: the
// 10 zero bytes for every package. What a run reads goes through the slot.
class CRulesInEffect {
public:
    void Set(std::shared_ptr<const ResponseRules> pRules, const QString& strPath)
    {
        m_pRules = std::move(pRules);
        m_strPath = m_pRules != nullptr ? strPath : QString();
        m_slot.Set(m_pRules);
    }
    const std::shared_ptr<const ResponseRules>& Rules() const { return m_pRules; }
    const QString& Path() const { return m_strPath; }
    ResponseRulesSlot& Slot() { return m_slot; }

private:
    std::shared_ptr<const ResponseRules> m_pRules;
    QString m_strPath;
    ResponseRulesSlot m_slot;
};
