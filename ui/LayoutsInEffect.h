// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <functional>
#include <memory>

class PackageLayouts;

// The layouts the window shows values by, and the file they came from; none: the data in
// hex only. Whoever shows values is told of every change.
class CLayoutsInEffect {
public:
    using Changed = std::function<void(const std::shared_ptr<const PackageLayouts>&)>;

    void OnChanged(Changed changed) { m_changed = std::move(changed); }
    void Set(std::shared_ptr<const PackageLayouts> pLayouts, const QString& strPath)
    {
        m_pLayouts = std::move(pLayouts);
        m_strPath = m_pLayouts != nullptr ? strPath : QString();
        if (m_changed)
            m_changed(m_pLayouts);
    }
    const std::shared_ptr<const PackageLayouts>& Layouts() const { return m_pLayouts; }
    const QString& Path() const { return m_strPath; }

private:
    std::shared_ptr<const PackageLayouts> m_pLayouts;
    QString m_strPath;
    Changed m_changed;
};
