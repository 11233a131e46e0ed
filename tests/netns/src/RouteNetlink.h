#pragma once
// The few requests the link makes of a network namespace's devices, addresses and routes. The socket
// belongs to the namespace of the thread that made it, so the namespace can be set up from any thread.
// A refused request throws std::system_error naming it.

#include "Descriptor.h"

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace KxTest::NetnsDetail {

class RouteNetlink {
public:
    RouteNetlink();

    int indexOf(const std::string& device) const;
    // Up at that MTU, carrying loopback addresses (which the kernel otherwise keeps off every device
    // but the loopback) and no IPv6 address of its own, so that it carries only what the test sends.
    void bringUp(int index, int mtu);
    // A /32 address of the namespace, on the device.
    void addAddress(int index, in_addr address);
    // A /32 route over the device, in the routing table given (the local one takes precedence over the
    // loopback's 127.0.0.0/8).
    void addRoute(int index, in_addr destination, unsigned char table);

private:
    class Request;
    void send(Request& request, const std::string& what);

    Descriptor _socket;
    std::uint32_t _sequence = 0;
};

}  // namespace KxTest::NetnsDetail
