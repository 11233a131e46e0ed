#include <kestrovanix/sockets/TcpListener.h>

#include <kestrovanix/sockets/NetworkException.h>

namespace Kestrovanix::Networking {

TcpListener::TcpListener(const IPEndPoint& endPoint)
    : serverEndPoint_(endPoint), serverSocket_(createServerSocket(endPoint.Family())) {}

TcpListener::TcpListener(const IPAddress& address, uint32_t port) : TcpListener(IPEndPoint(address, port)) {}

TcpListener::TcpListener(uint32_t port) : TcpListener(IPAddress::Any(), port) {}

TcpListener::~TcpListener() = default;

std::unique_ptr<Socket> TcpListener::createServerSocket(AddressFamily family) {
    return std::make_unique<Socket>(family, SocketType::Stream, ProtocolType::Tcp);
}

bool TcpListener::Start(int backlog) {
    if (active_) {
        return true;
    }
    serverSocket_->Bind(serverEndPoint_);
    serverSocket_->Listen(backlog);
    active_ = true;
    return true;
}

bool TcpListener::Start() {
    return Start(-1);
}

void TcpListener::Stop() {
    if (!active_) {
        return;
    }
    // The fresh socket comes first, so a listener that cannot make one keeps the old one.
    std::unique_ptr<Socket> fresh = createServerSocket(serverEndPoint_.Family());
    serverSocket_ = std::move(fresh);
    active_ = false;
}

bool TcpListener::Pending() {
    if (!active_) {
        throw NetworkException("Can't check pending. Server stopped!");
    }
    return serverSocket_->Poll(0, SelectMode::SelectRead);
}

std::unique_ptr<Socket> TcpListener::AcceptSocket() {
    if (!active_) {
        throw NetworkException("Can't accept socket! TCPListener is not running!");
    }
    return serverSocket_->Accept();
}

std::unique_ptr<TcpClient> TcpListener::AcceptTcpClient() {
    return std::make_unique<TcpClient>(serverSocket_->Accept());
}

IPEndPoint TcpListener::LocalEndpoint() const {
    return active_ ? serverSocket_->LocalEndPoint() : serverEndPoint_;
}

bool TcpListener::ExclusiveAddressUse() const {
    return serverSocket_->ExclusiveAddressUse();
}

void TcpListener::ExclusiveAddressUse(bool value) {
    if (active_) {
        throw NetworkException("Can't set ExclusiveAddressUse. TCPListener must be stopped");
    }
    exclusiveAddressUse_ = value;
    serverSocket_->ExclusiveAddressUse(value);
}

}  // namespace Kestrovanix::Networking
