/*
 * Lets callers handle an address by its family and serialized form alone; copying is protected, so
 * outside code cannot slice a derived end point.
 */
#pragma once

#include <kestrovanix/sockets/SocketEnums.h>

namespace Kestrovanix::Networking {

class SocketAddress;

class EndPoint {
public:
    virtual AddressFamily Family() const = 0;
    virtual ~EndPoint() = default;
    virtual SocketAddress Serialize() const = 0;

protected:
    EndPoint() = default;
    EndPoint(const EndPoint&) = default;
    EndPoint& operator=(const EndPoint&) = default;
};

}  // namespace Kestrovanix::Networking
