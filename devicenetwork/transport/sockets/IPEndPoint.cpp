/*
 * Pairs an address with a port of at most 65535 and converts the pair to and from the raw socket
 * address.
 */
#include <kestrovanix/sockets/IPEndPoint.h>

#include <kestrovanix/sockets/NetworkException.h>
#include <kestrovanix/sockets/SocketAddress.h>

namespace Kestrovanix::Networking {
namespace {

constexpr uint32_t kMaxPort = 0xFFFF;
// Covers the family (2 bytes), the port (2) and an IPv4 address (4).
constexpr uint8_t kMinSocketAddressSize = 8;

}  // namespace

IPEndPoint::IPEndPoint(const IPAddress& address, uint32_t port) : _address(address), _port(port) {
    // The socket address keeps 16 bits; a larger port would silently name another one.
    if (port > kMaxPort) {
        throw NetworkException("Invalid port");
    }
}

IPEndPoint::IPEndPoint(uint64_t word, uint32_t port) : IPEndPoint(IPAddress(word), port) {}

SocketAddress IPEndPoint::Serialize() const {
    return SocketAddress(_address, _port);
}

// This end point supplies only the expected family; its own address and port do not enter the
// result.
IPEndPoint IPEndPoint::Create(const SocketAddress& socketAddress) const {
    if (socketAddress.Family() != Family()) {
        throw NetworkException("Invalid address family");
    }
    if (socketAddress.Size() < kMinSocketAddressSize) {
        throw NetworkException("Invalid socket address size");
    }
    return socketAddress.GetIPEndPoint();
}

}  // namespace Kestrovanix::Networking
