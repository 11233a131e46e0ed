#pragma once

#include <kestrovanix/sockets/NetworkException.h>
#include <kestrovanix/sockets/Socket.h>

#include <memory>

namespace Kestrovanix::Networking::detail {

// The socket a client forwards to; a client without one (never connected, or closed) says so
// instead of following a null pointer.
inline Socket& clientSocket(const std::unique_ptr<Socket>& socket) {
    if (!socket) {
        throw NetworkException("Client has no socket");
    }
    return *socket;
}

// Host names are not resolved: the text must be an IPv4 literal.
inline IPAddress hostAddress(const char* host) {
    IPAddress address;
    if (!IPAddress::Parse(host, address)) {
        throw NetworkException("hostname is invalid or requires DNS lookup, which is not supported yet");
    }
    return address;
}

}  // namespace Kestrovanix::Networking::detail
