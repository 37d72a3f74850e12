// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/RefusalLog.h"

namespace {

// Addresses remembered at most; beyond it, those with nothing counted are forgotten.
constexpr std::size_t kMaxAddresses = 4096;

}  // namespace

std::string RefusalLog::Refused(const PackageSender& peer, std::uint64_t nNowMs)
{
    const std::string strAddress = SenderAddressText(peer);
    const auto [it, bNew] = m_byAddress.try_emplace(strAddress);
    Entry& entry = it->second;
    if (!bNew && nNowMs - entry.nLoggedMs < kIntervalMs) {
        ++entry.nCounted;
        return {};
    }
    std::string text = "Connection refused by the allow-list from " + SenderText(peer);
    if (entry.nCounted != 0)
        text += " (and " + std::to_string(entry.nCounted) + " more from " + strAddress +
                " since the last entry)";
    entry = Entry{nNowMs, 0};
    if (m_byAddress.size() > kMaxAddresses)
        Forget(nNowMs);
    return text;
}

void RefusalLog::Forget(std::uint64_t nNowMs)
{
    for (auto it = m_byAddress.begin(); it != m_byAddress.end();) {
        const bool bQuiet = it->second.nCounted == 0 && nNowMs - it->second.nLoggedMs >= kIntervalMs;
        it = bQuiet ? m_byAddress.erase(it) : std::next(it);
    }
    // Counts of addresses that never came back are all that is left: they go too.
    if (m_byAddress.size() > kMaxAddresses)
        m_byAddress.clear();
}
