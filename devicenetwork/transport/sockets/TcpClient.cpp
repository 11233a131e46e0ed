/*
 * Offers a stream client over one owned Socket, which is created by a constructor, created by the
 * first Connect or handed in ready-made. The client passes from unconnected to active to closed,
 * and closing is final: Connect throws afterwards. Option accessors forward to the socket, so a
 * default-constructed client needs a Connect before they have one to work on.
 */
#include <kestrovanix/sockets/TcpClient.h>

#include "ClientSocket.h"

#include <kestrovanix/sockets/NetworkException.h>

namespace Kestrovanix::Networking {
namespace {

// Used only by the constructor that connects at once; the Connect methods take their time-out from
// the caller.
constexpr int kDefaultConnectTimeoutMilliseconds = 5000;

}  // namespace

// Creates no socket yet, so the first Connect can choose the family that fits its target.
TcpClient::TcpClient() = default;

TcpClient::TcpClient(AddressFamily family) : _family(family) {
    if (family != AddressFamily::InterNetwork && family != AddressFamily::InterNetworkV6) {
        throw NetworkException("Invalid family");
    }
    createSocket(family);
}

// Binds before any connect, so the later connection leaves from this local address and port.
TcpClient::TcpClient(const IPEndPoint& localEndPoint) : _family(localEndPoint.Family()) {
    createSocket(_family);
    _socket->Bind(localEndPoint);
}

TcpClient::TcpClient(std::unique_ptr<Socket> socket) : _socket(std::move(socket)), _active(true) {
    // Reads from the member, because the parameter is empty after the move.
    _family = detail::clientSocket(_socket).GetAddressFamily();
}

TcpClient::TcpClient(const char* host, uint32_t port) {
    if (host == nullptr) {
        throw NetworkException("hostname is null");
    }
    // The result is not passed on, so a caller finds out through Connected() whether the
    // connection came about.
    Connect(host, port, kDefaultConnectTimeoutMilliseconds);
}

TcpClient::~TcpClient() {
    Close();
}

void TcpClient::createSocket(AddressFamily family) {
    _socket = std::make_unique<Socket>(family, SocketType::Stream, ProtocolType::Tcp);
}

bool TcpClient::Connect(const char* host, uint32_t port, int timeoutMilliseconds) {
    if (_closed) {
        throw NetworkException("Client closed, cannot reuse client!");
    }
    if (host == nullptr) {
        throw NetworkException("hostname is null");
    }
    if (_active) {
        throw NetworkException("Already connected");
    }
    const IPAddress address = detail::hostAddress(host);
    const IPEndPoint endPoint(address, port);
    // A socket made by a constructor is kept, since a new one would lose its local binding and any
    // options set on it.
    if (!_socket) {
        createSocket(address.Family());
    }
    const bool connected = _socket->Connect(endPoint, timeoutMilliseconds);
    // The client becomes active only on success, so after a false result this overload can be
    // called again on the same socket.
    if (connected) {
        _active = true;
        _family = address.Family();
    }
    return connected;
}

bool TcpClient::Connect(const IPEndPoint& endPoint, int timeoutMilliseconds) {
    if (_closed) {
        throw NetworkException("Client closed, cannot reuse client!");
    }
    if (!_socket) {
        createSocket(endPoint.Family());
    }
    _active = true;
    _family = endPoint.Family();
    return _socket->Connect(endPoint, timeoutMilliseconds);
}

// Goes through the end point overload, so the checks made there apply, and a port above 65535 is
// refused by IPEndPoint.
bool TcpClient::Connect(const IPAddress& address, uint32_t port, int timeoutMilliseconds) {
    return Connect(IPEndPoint(address, port), timeoutMilliseconds);
}

bool TcpClient::Close() {
    // Without a socket nothing is marked closed: a client that never had one can still connect
    // after Close(). A second Close() ends here too and returns false.
    if (!_socket) {
        return false;
    }
    _socket.reset();
    _active = false;
    _closed = true;
    return true;
}

uint32_t TcpClient::Available() const {
    return _socket ? _socket->Available() : 0;
}

bool TcpClient::Connected() const {
    return _socket && _socket->Connected();
}

bool TcpClient::ExclusiveAddressUse() const {
    return detail::clientSocket(_socket).ExclusiveAddressUse();
}
void TcpClient::ExclusiveAddressUse(bool value) {
    detail::clientSocket(_socket).ExclusiveAddressUse(value);
}
int TcpClient::ReceiveBufferSize() const {
    return detail::clientSocket(_socket).ReceiveBufferSize();
}
void TcpClient::ReceiveBufferSize(int bytes) {
    detail::clientSocket(_socket).ReceiveBufferSize(bytes);
}
int TcpClient::SendBufferSize() const {
    return detail::clientSocket(_socket).SendBufferSize();
}
void TcpClient::SendBufferSize(int bytes) {
    detail::clientSocket(_socket).SendBufferSize(bytes);
}
int TcpClient::ReceiveTimeout() const {
    return detail::clientSocket(_socket).ReceiveTimeout();
}
void TcpClient::ReceiveTimeout(int milliseconds) {
    detail::clientSocket(_socket).ReceiveTimeout(milliseconds);
}
int TcpClient::SendTimeout() const {
    return detail::clientSocket(_socket).SendTimeout();
}
void TcpClient::SendTimeout(int milliseconds) {
    detail::clientSocket(_socket).SendTimeout(milliseconds);
}
bool TcpClient::NoDelay() const {
    return detail::clientSocket(_socket).NoDelay();
}
void TcpClient::NoDelay(bool value) {
    detail::clientSocket(_socket).NoDelay(value);
}

}  // namespace Kestrovanix::Networking
