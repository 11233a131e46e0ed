/*
 * Listens for stream connections on a fixed end point. A server socket exists from construction
 * on, but Start binds it and makes it listen, and Pending and AcceptSocket throw until then. Stop
 * swaps in an unbound socket, so the listener can be started again.
 */
#include <kestrovanix/sockets/TcpListener.h>

#include <kestrovanix/sockets/NetworkException.h>

namespace Kestrovanix::Networking {

// The family comes from the parameter rather than the member, so the order in which the members
// are declared does not matter.
TcpListener::TcpListener(const IPEndPoint& endPoint)
    : _serverEndPoint(endPoint), _serverSocket(createServerSocket(endPoint.Family())) {}

TcpListener::TcpListener(const IPAddress& address, uint32_t port) : TcpListener(IPEndPoint(address, port)) {}

TcpListener::TcpListener(uint32_t port) : TcpListener(IPAddress::Any(), port) {}

TcpListener::~TcpListener() = default;

std::unique_ptr<Socket> TcpListener::createServerSocket(AddressFamily family) {
    return std::make_unique<Socket>(family, SocketType::Stream, ProtocolType::Tcp);
}

bool TcpListener::Start(int backlog) {
    // A running listener keeps its backlog; a different value passed here is ignored.
    if (_active) {
        return true;
    }
    _serverSocket->Bind(_serverEndPoint);
    _serverSocket->Listen(backlog);
    // Set last, so an exception from Bind or Listen leaves the listener stopped.
    _active = true;
    return true;
}

bool TcpListener::Start() {
    return Start(-1);
}

void TcpListener::Stop() {
    if (!_active) {
        return;
    }
    // The fresh socket comes first, so a listener that cannot make one keeps the old one.
    std::unique_ptr<Socket> fresh = createServerSocket(_serverEndPoint.Family());
    // The assignment destroys the old socket. A new one is needed because a socket that is already
    // bound cannot be bound a second time by the next Start.
    _serverSocket = std::move(fresh);
    _active = false;
}

bool TcpListener::Pending() {
    if (!_active) {
        throw NetworkException("Can't check pending. Server stopped!");
    }
    // A time-out of 0 makes this a check without waiting; a listening socket counts as readable
    // when a connection is ready to be accepted.
    return _serverSocket->Poll(0, SelectMode::SelectRead);
}

std::unique_ptr<Socket> TcpListener::AcceptSocket() {
    if (!_active) {
        throw NetworkException("Can't accept socket! TCPListener is not running!");
    }
    return _serverSocket->Accept();
}

std::unique_ptr<TcpClient> TcpListener::AcceptTcpClient() {
    return std::make_unique<TcpClient>(_serverSocket->Accept());
}

// While running it gives the address actually bound, so a listener set up with port 0 shows its
// real port; when stopped it gives the configured one.
IPEndPoint TcpListener::LocalEndpoint() const {
    return _active ? _serverSocket->LocalEndPoint() : _serverEndPoint;
}

bool TcpListener::ExclusiveAddressUse() const {
    return _serverSocket->ExclusiveAddressUse();
}

void TcpListener::ExclusiveAddressUse(bool value) {
    // The option affects how the address is bound, so it has to be set before Start.
    if (_active) {
        throw NetworkException("Can't set ExclusiveAddressUse. TCPListener must be stopped");
    }
    _exclusiveAddressUse = value;
    _serverSocket->ExclusiveAddressUse(value);
}

}  // namespace Kestrovanix::Networking
