/*
 * Offers a datagram client over one owned Socket that works in two modes. After a successful
 * Connect, the Send without a destination and Receive become available; before it, datagrams go
 * out through the Send overloads that name a destination. The broadcast option is switched on when
 * an end point passed to Connect or a destination passed to Send turns out to be a broadcast
 * address. The port, family and end point constructors delegate to one another, while the host
 * constructor leaves the socket to Connect.
 */
#include <kestrovanix/sockets/UdpClient.h>

#include "ClientSocket.h"

#include <kestrovanix/sockets/NetworkException.h>

namespace Kestrovanix::Networking {
namespace {

constexpr int kUdpConnectTimeoutMilliseconds = 5000;

// Any family other than IPv6 gets the IPv4 wildcard address.
IPAddress anyAddress(AddressFamily family) {
    return family == AddressFamily::InterNetworkV6 ? IPAddress::IPv6Any() : IPAddress::Any();
}

}  // namespace

UdpClient::UdpClient() : UdpClient(AddressFamily::InterNetwork) {}

UdpClient::UdpClient(AddressFamily family) : _family(family) {
    createSocket(family);
}

UdpClient::UdpClient(const IPEndPoint& localEndPoint) : UdpClient(localEndPoint.Family()) {
    _socket->Bind(localEndPoint);
}

UdpClient::UdpClient(uint32_t port) : UdpClient(port, AddressFamily::InterNetwork) {}

// Binds to the wildcard address, so datagrams arriving on any local interface reach this port.
UdpClient::UdpClient(uint32_t port, AddressFamily family) : UdpClient(IPEndPoint(anyAddress(family), port)) {}

UdpClient::UdpClient(const char* host, uint32_t port) {
    // No socket exists at this point; Connect creates one in the family of the resolved host.
    Connect(host, port, kUdpConnectTimeoutMilliseconds);
}

UdpClient::~UdpClient() = default;

void UdpClient::createSocket(AddressFamily family) {
    _socket = std::make_unique<Socket>(family, SocketType::Dgram, ProtocolType::Udp);
}

// Has to run before the connect or send it serves, because the platform refuses a broadcast
// destination while the option is off. The flag spares repeated option calls on later sends.
void UdpClient::checkForBroadcast(const IPAddress& address) {
    if (!_socket || _broadcastEnabled || !address.IsBroadcast()) {
        return;
    }
    _socket->EnableBroadcast(true);
    _broadcastEnabled = true;
}

// Gate for the operations that rely on a fixed peer; it throws until a Connect has succeeded.
Socket& UdpClient::connectedSocket() const {
    if (!_active) {
        throw NetworkException("Only allowed on connected socket ");
    }
    return detail::clientSocket(_socket);
}

bool UdpClient::Connect(const char* host, uint32_t port, int timeoutMilliseconds) {
    const IPAddress address = detail::hostAddress(host);
    const IPEndPoint endPoint(address, port);
    if (!_socket) {
        createSocket(address.Family());
        _family = address.Family();
    }
    // A datagram connect can fail too (a broadcast peer without the broadcast option, an
    // unreachable network); the client only becomes active when it did not.
    const bool connected = _socket->Connect(endPoint, timeoutMilliseconds);
    // A failed attempt never takes the active state away: a client that was active and gets false
    // here stays active.
    _active = _active || connected;
    return connected;
}

// Unlike the host overload it creates no socket, so it relies on one made by a constructor or an
// earlier Connect.
bool UdpClient::Connect(const IPEndPoint& endPoint, int timeoutMilliseconds) {
    checkForBroadcast(endPoint.Address());
    const bool connected = detail::clientSocket(_socket).Connect(endPoint, timeoutMilliseconds);
    _active = _active || connected;
    return connected;
}

bool UdpClient::Connect(const IPAddress& address, uint32_t port, int timeoutMilliseconds) {
    return Connect(IPEndPoint(address, port), timeoutMilliseconds);
}

int UdpClient::Send(const void* buffer, int length, SocketError& error) {
    return connectedSocket().Send(buffer, length, SocketFlags::None, error);
}

int UdpClient::Send(const void* buffer, int length, const IPEndPoint& endPoint) {
    // A connected client has a fixed peer, so a separate destination is refused before the socket
    // is touched.
    if (_active) {
        throw NetworkException("Sending packets to arbitrary host when connected is not allowed");
    }
    checkForBroadcast(endPoint.Address());
    return detail::clientSocket(_socket).SendTo(buffer, length, SocketFlags::None, endPoint);
}

int UdpClient::Send(const void* buffer, int length, const char* host, uint32_t port) {
    // The host is looked up on each call; code that sends often to one peer can build the end
    // point once and use the overload above.
    const IPEndPoint endPoint(detail::hostAddress(host), port);
    checkForBroadcast(endPoint.Address());
    return detail::clientSocket(_socket).SendTo(buffer, length, SocketFlags::None, endPoint);
}

// Needs a successful Connect first; binding to a port alone is not enough. `sender` is filled in
// by the socket's ReceiveFrom.
int UdpClient::Receive(void* buffer, int size, IPEndPoint& sender) {
    return connectedSocket().ReceiveFrom(buffer, size, SocketFlags::None, sender);
}

void UdpClient::Close() {
    // The member is emptied before the shutdown, so even if that throws, the client no longer
    // holds the socket and the local pointer destroys it. A second Close() finds nothing to do.
    const std::unique_ptr<Socket> socket = std::move(_socket);
    if (socket) {
        socket->Shutdown(SocketShutdown::Both);
    }
}

uint32_t UdpClient::Available() const {
    // Gives 0 after Close() instead of failing, unlike the option accessors below, which go
    // through detail::clientSocket.
    return _socket ? _socket->Available() : 0;
}

int UdpClient::Ttl() const {
    return detail::clientSocket(_socket).Ttl();
}
void UdpClient::Ttl(uint8_t value) {
    detail::clientSocket(_socket).Ttl(value);
}
bool UdpClient::DontFragment() const {
    return detail::clientSocket(_socket).DontFragment();
}
void UdpClient::DontFragment(bool value) {
    detail::clientSocket(_socket).DontFragment(value);
}
bool UdpClient::MulticastLoopback() const {
    return detail::clientSocket(_socket).MulticastLoopback();
}
void UdpClient::MulticastLoopback(bool value) {
    detail::clientSocket(_socket).MulticastLoopback(value);
}
bool UdpClient::EnableBroadcast() const {
    return detail::clientSocket(_socket).EnableBroadcast();
}
void UdpClient::EnableBroadcast(bool value) {
    // Does not touch _broadcastEnabled, so after a false here checkForBroadcast may still turn the
    // option on for a broadcast destination.
    detail::clientSocket(_socket).EnableBroadcast(value);
}
bool UdpClient::ExclusiveAddressUse() const {
    return detail::clientSocket(_socket).ExclusiveAddressUse();
}
void UdpClient::ExclusiveAddressUse(bool value) {
    detail::clientSocket(_socket).ExclusiveAddressUse(value);
}

}  // namespace Kestrovanix::Networking
