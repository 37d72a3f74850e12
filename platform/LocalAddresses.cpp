// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/LocalAddresses.h"

#include <ifaddrs.h>
#include <net/if.h>

// Walks the getifaddrs() list and keeps each address of an interface that is up, provided
// SocketAddress::Assign takes it; an interface with several addresses yields several entries.
std::vector<InterfaceAddress> ListLocalAddresses()
{
    std::vector<InterfaceAddress> result;
    ifaddrs* pList = nullptr;
    if (::getifaddrs(&pList) != 0)
        return result;
    for (const ifaddrs* p = pList; p != nullptr; p = p->ifa_next) {
        if (p->ifa_addr == nullptr || (p->ifa_flags & IFF_UP) == 0)
            continue;
        InterfaceAddress entry;
        entry.strInterface = p->ifa_name;
        // The list carries no lengths, so the family decides; Assign refuses other families.
        const socklen_t nLen = p->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                                 : sizeof(sockaddr_in);
        if (entry.address.Assign(p->ifa_addr, nLen))
            result.push_back(entry);
    }
    ::freeifaddrs(pList);
    return result;
}
