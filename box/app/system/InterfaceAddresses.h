#pragma once

#include <string>
#include <vector>

namespace Utils {

// One IPv4 address of a network interface, as dotted text.
struct InterfaceAddress {
    std::string interface;
    std::string ipv4;
};

// The host's IPv4 addresses in the kernel's order; empty when they cannot be read.
std::vector<InterfaceAddress> listInterfaceAddresses();

// The box's address: the first of "eth0", else the first of "end0", else "NULL".
std::string boxIpv4Address(const std::vector<InterfaceAddress>& addresses);

}  // namespace Utils
