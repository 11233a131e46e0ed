#include <kestrovanix/sockets/Socket.h>

#include <kestrovanix/sockets/NetworkException.h>
#include <kestrovanix/sockets/SocketErrorException.h>
#include <kestrovanix/sockets/SocketPrivate.h>

namespace Kestrovanix::Networking {

Socket::Socket(AddressFamily family, SocketType type, ProtocolType protocol)
    : impl_(std::make_unique<SocketPrivate>(family, type, protocol)) {}

Socket::Socket(int handle) {
    if (handle < 0) {
        throw NetworkException("Socket handle invalid");
    }
    impl_ = std::make_unique<SocketPrivate>(handle);
}

Socket::Socket(std::unique_ptr<SocketPrivate> implementation) : impl_(std::move(implementation)) {
    if (!impl_) {
        throw NetworkException("Socket handle invalid");
    }
}

Socket::~Socket() = default;

bool Socket::Connect(const IPEndPoint& endPoint, int timeoutMilliseconds) {
    return impl_->Connect(endPoint, timeoutMilliseconds);
}

bool Socket::Connect(const IPAddress& address, uint32_t port, int timeoutMilliseconds) {
    return impl_->Connect(IPEndPoint(address, port), timeoutMilliseconds);
}

bool Socket::Connected() const {
    return impl_->Connected();
}
void Socket::Shutdown(SocketShutdown how) {
    impl_->Shutdown(how);
}
void Socket::Disconnect() {
    impl_->Disconnect();
}
void Socket::Close() {
    impl_->Close();
}
uint32_t Socket::Available() const {
    return impl_->Available();
}

int Socket::Receive(void* buffer, int size, SocketFlags flags, SocketError& error) {
    return impl_->Receive(buffer, size, flags, error);
}

int Socket::ReceiveFrom(void* buffer, int size, SocketFlags flags, IPEndPoint& sender) {
    return impl_->ReceiveFrom(buffer, size, flags, sender);
}

SocketError Socket::ReceiveAll(void* buffer, int length, SocketFlags flags) {
    return impl_->ReceiveAll(buffer, length, flags);
}

int Socket::Send(const void* buffer, int length, SocketFlags flags, SocketError& error) {
    return impl_->Send(buffer, length, flags, error);
}

SocketError Socket::SendAll(const void* buffer, int length, SocketFlags flags) {
    return impl_->SendAll(buffer, length, flags);
}

int Socket::SendTo(const void* buffer, int length, SocketFlags flags, const IPEndPoint& endPoint) {
    return impl_->SendTo(buffer, length, flags, endPoint);
}

bool Socket::Bind(const IPEndPoint& endPoint, SocketError& error) {
    return impl_->Bind(endPoint, error);
}

bool Socket::Bind(const IPEndPoint& endPoint) {
    SocketError error = SocketError::Success;
    if (!impl_->Bind(endPoint, error)) {
        throw SocketErrorException("Failed to bind socket", static_cast<int32_t>(error));
    }
    return true;
}

bool Socket::Listen(int backlog, SocketError& error) {
    return impl_->Listen(backlog, error);
}

bool Socket::Listen(int backlog) {
    SocketError error = SocketError::Success;
    if (!impl_->Listen(backlog, error)) {
        throw SocketErrorException("Failed to listen socket", static_cast<int32_t>(error));
    }
    return true;
}

std::unique_ptr<Socket> Socket::Accept() {
    return std::make_unique<Socket>(impl_->Accept());
}

bool Socket::SetBlocking(bool blocking) {
    return impl_->SetBlocking(blocking);
}
IPEndPoint Socket::LocalEndPoint() const {
    return impl_->LocalEndPoint();
}
IPEndPoint Socket::RemoteEndPoint() const {
    return impl_->RemoteEndPoint();
}
int Socket::Handle() const {
    return impl_->Handle();
}
AddressFamily Socket::GetAddressFamily() const {
    return impl_->GetAddressFamily();
}
SocketType Socket::GetSocketType() const {
    return impl_->GetSocketType();
}
ProtocolType Socket::GetProtocolType() const {
    return impl_->GetProtocolType();
}
int Socket::Transport() const {
    return impl_->Transport();
}
bool Socket::Poll(int microseconds, SelectMode mode) {
    return impl_->Poll(microseconds, mode);
}

bool Socket::NoDelay() const {
    return impl_->GetIntOption(SocketOptionLevel::Tcp, SocketOptionName::NoDelay) != 0;
}

void Socket::NoDelay(bool value) {
    impl_->SetIntOption(SocketOptionLevel::Tcp, SocketOptionName::NoDelay, value);
}

int Socket::ReceiveBufferSize() const {
    return impl_->GetIntOption(SocketOptionLevel::Socket, SocketOptionName::ReceiveBuffer);
}

void Socket::ReceiveBufferSize(int bytes) {
    impl_->SetIntOption(SocketOptionLevel::Socket, SocketOptionName::ReceiveBuffer, bytes);
}

int Socket::SendBufferSize() const {
    return impl_->GetIntOption(SocketOptionLevel::Socket, SocketOptionName::SendBuffer);
}

void Socket::SendBufferSize(int bytes) {
    impl_->SetIntOption(SocketOptionLevel::Socket, SocketOptionName::SendBuffer, bytes);
}

bool Socket::EnableBroadcast() const {
    return impl_->GetIntOption(SocketOptionLevel::Socket, SocketOptionName::Broadcast) != 0;
}

void Socket::EnableBroadcast(bool value) {
    impl_->SetIntOption(SocketOptionLevel::Socket, SocketOptionName::Broadcast, value);
}

// Exclusive address use has no platform counterpart: both directions fail the
// option translation.
bool Socket::ExclusiveAddressUse() const {
    return impl_->GetIntOption(SocketOptionLevel::Socket, SocketOptionName::ExclusiveAddressUse) != 0;
}

void Socket::ExclusiveAddressUse(bool value) {
    impl_->SetIntOption(SocketOptionLevel::Socket, SocketOptionName::ExclusiveAddressUse, value);
}

int Socket::ReceiveTimeout() const {
    return impl_->ReceiveTimeout();
}
void Socket::ReceiveTimeout(int milliseconds) {
    impl_->ReceiveTimeout(milliseconds);
}
int Socket::SendTimeout() const {
    return impl_->SendTimeout();
}
void Socket::SendTimeout(int milliseconds) {
    impl_->SendTimeout(milliseconds);
}

bool Socket::DontFragment() const {
    if (GetAddressFamily() != AddressFamily::InterNetwork) {
        throw NetworkException("Unsupported address family");
    }
    return impl_->GetIntOption(SocketOptionLevel::IP, SocketOptionName::DontFragment) != 0;
}

void Socket::DontFragment(bool value) {
    if (GetAddressFamily() != AddressFamily::InterNetwork) {
        throw NetworkException("Unsupported address family");
    }
    impl_->SetIntOption(SocketOptionLevel::IP, SocketOptionName::DontFragment, value);
}

bool Socket::MulticastLoopback() const {
    return impl_->GetIntOption(impl_->IpLevel(), SocketOptionName::MulticastLoopback) != 0;
}

void Socket::MulticastLoopback(bool value) {
    impl_->SetIntOption(impl_->IpLevel(), SocketOptionName::MulticastLoopback, value);
}

int Socket::Ttl() const {
    return impl_->GetIntOption(impl_->IpLevel(), SocketOptionName::IpTimeToLive);
}

void Socket::Ttl(uint8_t value) {
    impl_->SetOption(impl_->IpLevel(), SocketOptionName::IpTimeToLive, &value, sizeof value);
}

int Socket::GetOption(SocketOptionLevel level, SocketOptionName name, void* buffer, uint32_t& length) const {
    return impl_->GetOption(level, name, buffer, length);
}

int Socket::SetOption(SocketOptionLevel level, SocketOptionName name, const void* value, uint32_t length) {
    return impl_->SetOption(level, name, value, length);
}

void Socket::JoinMulticastGroup(const IPAddress& address) {
    impl_->JoinMulticastGroup(address);
}

}  // namespace Kestrovanix::Networking
