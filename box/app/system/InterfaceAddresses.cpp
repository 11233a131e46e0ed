/*
 * Walks the list that getifaddrs allocates, copies its IPv4 entries into strings and frees it,
 * then picks one entry by interface name. The choice works on the copied vector alone and makes no
 * system call.
 */
#include "system/InterfaceAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace Utils {

std::vector<InterfaceAddress> listInterfaceAddresses() {
    std::vector<InterfaceAddress> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An entry without an address has a null ifa_addr, so that is tested before the family is
        // read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
        addresses.push_back({entry->ifa_name, text});
    }
    freeifaddrs(list);
    return addresses;
}

std::string boxIpv4Address(const std::vector<InterfaceAddress>& addresses) {
    // Names are the outer loop: eth0 wins even when end0 is listed earlier.
    for (const char* name : {"eth0", "end0"}) {
        for (const InterfaceAddress& address : addresses) {
            if (address.interface == name) return address.ipv4;
        }
    }
    return "NULL";
}

}  // namespace Utils
