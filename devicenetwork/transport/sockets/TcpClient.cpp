#include <kestrovanix/sockets/TcpClient.h>

#include "ClientSocket.h"

#include <kestrovanix/sockets/NetworkException.h>

namespace Kestrovanix::Networking {
namespace {

constexpr int kDefaultConnectTimeoutMilliseconds = 5000;

}  // namespace

TcpClient::TcpClient() = default;

TcpClient::TcpClient(AddressFamily family) : family_(family) {
    if (family != AddressFamily::InterNetwork && family != AddressFamily::InterNetworkV6) {
        throw NetworkException("Invalid family");
    }
    createSocket(family);
}

TcpClient::TcpClient(const IPEndPoint& localEndPoint) : family_(localEndPoint.Family()) {
    createSocket(family_);
    socket_->Bind(localEndPoint);
}

TcpClient::TcpClient(std::unique_ptr<Socket> socket) : socket_(std::move(socket)), active_(true) {
    family_ = detail::clientSocket(socket_).GetAddressFamily();
}

TcpClient::TcpClient(const char* host, uint32_t port) {
    if (host == nullptr) {
        throw NetworkException("hostname is null");
    }
    Connect(host, port, kDefaultConnectTimeoutMilliseconds);
}

TcpClient::~TcpClient() {
    Close();
}

void TcpClient::createSocket(AddressFamily family) {
    socket_ = std::make_unique<Socket>(family, SocketType::Stream, ProtocolType::Tcp);
}

bool TcpClient::Connect(const char* host, uint32_t port, int timeoutMilliseconds) {
    if (closed_) {
        throw NetworkException("Client closed, cannot reuse client!");
    }
    if (host == nullptr) {
        throw NetworkException("hostname is null");
    }
    if (active_) {
        throw NetworkException("Already connected");
    }
    const IPAddress address = detail::hostAddress(host);
    const IPEndPoint endPoint(address, port);
    if (!socket_) {
        createSocket(address.Family());
    }
    const bool connected = socket_->Connect(endPoint, timeoutMilliseconds);
    if (connected) {
        active_ = true;
        family_ = address.Family();
    }
    return connected;
}

bool TcpClient::Connect(const IPEndPoint& endPoint, int timeoutMilliseconds) {
    if (closed_) {
        throw NetworkException("Client closed, cannot reuse client!");
    }
    if (!socket_) {
        createSocket(endPoint.Family());
    }
    active_ = true;
    family_ = endPoint.Family();
    return socket_->Connect(endPoint, timeoutMilliseconds);
}

bool TcpClient::Connect(const IPAddress& address, uint32_t port, int timeoutMilliseconds) {
    return Connect(IPEndPoint(address, port), timeoutMilliseconds);
}

bool TcpClient::Close() {
    if (!socket_) {
        return false;
    }
    socket_.reset();
    active_ = false;
    closed_ = true;
    return true;
}

uint32_t TcpClient::Available() const {
    return socket_ ? socket_->Available() : 0;
}

bool TcpClient::Connected() const {
    return socket_ && socket_->Connected();
}

bool TcpClient::ExclusiveAddressUse() const {
    return detail::clientSocket(socket_).ExclusiveAddressUse();
}
void TcpClient::ExclusiveAddressUse(bool value) {
    detail::clientSocket(socket_).ExclusiveAddressUse(value);
}
int TcpClient::ReceiveBufferSize() const {
    return detail::clientSocket(socket_).ReceiveBufferSize();
}
void TcpClient::ReceiveBufferSize(int bytes) {
    detail::clientSocket(socket_).ReceiveBufferSize(bytes);
}
int TcpClient::SendBufferSize() const {
    return detail::clientSocket(socket_).SendBufferSize();
}
void TcpClient::SendBufferSize(int bytes) {
    detail::clientSocket(socket_).SendBufferSize(bytes);
}
int TcpClient::ReceiveTimeout() const {
    return detail::clientSocket(socket_).ReceiveTimeout();
}
void TcpClient::ReceiveTimeout(int milliseconds) {
    detail::clientSocket(socket_).ReceiveTimeout(milliseconds);
}
int TcpClient::SendTimeout() const {
    return detail::clientSocket(socket_).SendTimeout();
}
void TcpClient::SendTimeout(int milliseconds) {
    detail::clientSocket(socket_).SendTimeout(milliseconds);
}
bool TcpClient::NoDelay() const {
    return detail::clientSocket(socket_).NoDelay();
}
void TcpClient::NoDelay(bool value) {
    detail::clientSocket(socket_).NoDelay(value);
}

}  // namespace Kestrovanix::Networking
