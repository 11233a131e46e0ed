#pragma once

#include <kestrovanix/sockets/EndPoint.h>
#include <kestrovanix/sockets/IPAddress.h>

#include <cstdint>

namespace Kestrovanix::Networking {

class SocketAddress;

// An address with a port in host order; ports above 65535 are refused.
class IPEndPoint : public EndPoint {
public:
    IPEndPoint() = default;
    IPEndPoint(const IPAddress& address, uint32_t port);
    IPEndPoint(uint64_t word, uint32_t port);
    IPEndPoint(const IPEndPoint&) = default;
    IPEndPoint& operator=(const IPEndPoint&) = default;

    AddressFamily Family() const override { return _address.Family(); }
    ~IPEndPoint() override = default;
    SocketAddress Serialize() const override;

    const IPAddress& Address() const { return _address; }
    uint32_t Port() const { return _port; }

    // Reads a socket address the platform filled in, as an end point of this one's family.
    IPEndPoint Create(const SocketAddress& socketAddress) const;

private:
    IPAddress _address;
    uint32_t _port = 0;
};

}  // namespace Kestrovanix::Networking
