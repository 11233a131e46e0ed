/*
 * Forwards socket operations to a SocketPrivate that each Socket owns. Every constructor either
 * sets that implementation or throws, which is why the forwarding methods use it without a null
 * check. What is added here is small: end points are built from an address and port, failed Bind
 * and Listen calls can become exceptions, accepted connections are wrapped, and the named
 * properties are mapped to an option level and name.
 */
#include <kestrovanix/sockets/Socket.h>

#include "SocketPrivate.h"

#include <kestrovanix/sockets/NetworkException.h>
#include <kestrovanix/sockets/SocketErrorException.h>

namespace Kestrovanix::Networking {

Socket::Socket(AddressFamily family, SocketType type, ProtocolType protocol)
    : _impl(std::make_unique<SocketPrivate>(family, type, protocol)) {}

// The descriptor goes to an implementation whose destructor calls Close, so its lifetime is tied
// to this object from here on.
Socket::Socket(int handle) {
    if (handle < 0) {
        throw NetworkException("Socket handle invalid");
    }
    _impl = std::make_unique<SocketPrivate>(handle);
}

// Takes ownership; null is refused here so that no later call can follow a null pointer.
Socket::Socket(std::unique_ptr<SocketPrivate> implementation) : _impl(std::move(implementation)) {
    if (!_impl) {
        throw NetworkException("Socket handle invalid");
    }
}

// Defined here because destroying the unique_ptr needs SocketPrivate as a complete type.
Socket::~Socket() = default;

bool Socket::Connect(const IPEndPoint& endPoint, int timeoutMilliseconds) {
    return _impl->Connect(endPoint, timeoutMilliseconds);
}

// Building the end point checks the port first: 65536 throws NetworkException before a connection
// is tried.
bool Socket::Connect(const IPAddress& address, uint32_t port, int timeoutMilliseconds) {
    return _impl->Connect(IPEndPoint(address, port), timeoutMilliseconds);
}

bool Socket::Connected() const {
    return _impl->Connected();
}
void Socket::Shutdown(SocketShutdown how) {
    _impl->Shutdown(how);
}
void Socket::Disconnect() {
    _impl->Disconnect();
}
void Socket::Close() {
    _impl->Close();
}
uint32_t Socket::Available() const {
    return _impl->Available();
}

int Socket::Receive(void* buffer, int size, SocketFlags flags, SocketError& error) {
    return _impl->Receive(buffer, size, flags, error);
}

int Socket::ReceiveFrom(void* buffer, int size, SocketFlags flags, IPEndPoint& sender) {
    return _impl->ReceiveFrom(buffer, size, flags, sender);
}

// Yields only an error code, so the caller learns no byte count from it, unlike Receive; SendAll
// has the same form.
SocketError Socket::ReceiveAll(void* buffer, int length, SocketFlags flags) {
    return _impl->ReceiveAll(buffer, length, flags);
}

int Socket::Send(const void* buffer, int length, SocketFlags flags, SocketError& error) {
    return _impl->Send(buffer, length, flags, error);
}

SocketError Socket::SendAll(const void* buffer, int length, SocketFlags flags) {
    return _impl->SendAll(buffer, length, flags);
}

int Socket::SendTo(const void* buffer, int length, SocketFlags flags, const IPEndPoint& endPoint) {
    return _impl->SendTo(buffer, length, flags, endPoint);
}

// Reports a failure through the result and `error`; the overload without `error` throws instead.
bool Socket::Bind(const IPEndPoint& endPoint, SocketError& error) {
    return _impl->Bind(endPoint, error);
}

// Never returns false: a failure leaves as SocketErrorException, which carries the code from
// `error` both as int32_t and as int.
bool Socket::Bind(const IPEndPoint& endPoint) {
    SocketError error = SocketError::Success;
    if (!_impl->Bind(endPoint, error)) {
        throw SocketErrorException("Failed to bind socket", static_cast<int32_t>(error), static_cast<int>(error));
    }
    return true;
}

bool Socket::Listen(int backlog, SocketError& error) {
    return _impl->Listen(backlog, error);
}

// Follows the same pattern as the throwing Bind: the result is true or an exception is raised.
bool Socket::Listen(int backlog) {
    SocketError error = SocketError::Success;
    if (!_impl->Listen(backlog, error)) {
        throw SocketErrorException("Failed to listen socket", static_cast<int32_t>(error), static_cast<int>(error));
    }
    return true;
}

// The new Socket has its own implementation, separate from the listening one. The one-argument
// constructors reject a null or negative result, so the caller never receives an empty Socket.
std::unique_ptr<Socket> Socket::Accept() {
    return std::make_unique<Socket>(_impl->Accept());
}

// A failure comes back as false, not as an exception, so the result has to be checked before
// relying on the mode.
bool Socket::SetBlocking(bool blocking) {
    return _impl->SetBlocking(blocking);
}
IPEndPoint Socket::LocalEndPoint() const {
    return _impl->LocalEndPoint();
}
IPEndPoint Socket::RemoteEndPoint() const {
    return _impl->RemoteEndPoint();
}
int Socket::Handle() const {
    return _impl->Handle();
}
AddressFamily Socket::GetAddressFamily() const {
    return _impl->GetAddressFamily();
}
SocketType Socket::GetSocketType() const {
    return _impl->GetSocketType();
}
ProtocolType Socket::GetProtocolType() const {
    return _impl->GetProtocolType();
}
int Socket::Transport() const {
    return _impl->Transport();
}
// The limit is in microseconds, whereas Connect and the time-out properties use milliseconds: half
// a second is 500000 here and 500 there.
bool Socket::Poll(int microseconds, SelectMode mode) {
    return _impl->Poll(microseconds, mode);
}

// The option is read as an int, and any value other than 0 counts as on.
bool Socket::NoDelay() const {
    return _impl->GetIntOption(SocketOptionLevel::Tcp, SocketOptionName::NoDelay) != 0;
}

// The bool widens to 1 or 0 for the integer option.
void Socket::NoDelay(bool value) {
    _impl->SetIntOption(SocketOptionLevel::Tcp, SocketOptionName::NoDelay, value);
}

// Linux doubles the size that was set to make room for its bookkeeping, so 8192 normally reads
// back as 16384. Do not expect the getter to return the setter's value; the send buffer behaves
// alike.
int Socket::ReceiveBufferSize() const {
    return _impl->GetIntOption(SocketOptionLevel::Socket, SocketOptionName::ReceiveBuffer);
}

void Socket::ReceiveBufferSize(int bytes) {
    _impl->SetIntOption(SocketOptionLevel::Socket, SocketOptionName::ReceiveBuffer, bytes);
}

int Socket::SendBufferSize() const {
    return _impl->GetIntOption(SocketOptionLevel::Socket, SocketOptionName::SendBuffer);
}

void Socket::SendBufferSize(int bytes) {
    _impl->SetIntOption(SocketOptionLevel::Socket, SocketOptionName::SendBuffer, bytes);
}

bool Socket::EnableBroadcast() const {
    return _impl->GetIntOption(SocketOptionLevel::Socket, SocketOptionName::Broadcast) != 0;
}

// Must be on before a datagram goes to a broadcast address; Linux otherwise refuses the send with
// EACCES.
void Socket::EnableBroadcast(bool value) {
    _impl->SetIntOption(SocketOptionLevel::Socket, SocketOptionName::Broadcast, value);
}

// Exclusive address use has no platform counterpart: both directions fail the
// option translation.
bool Socket::ExclusiveAddressUse() const {
    return _impl->GetIntOption(SocketOptionLevel::Socket, SocketOptionName::ExclusiveAddressUse) != 0;
}

void Socket::ExclusiveAddressUse(bool value) {
    _impl->SetIntOption(SocketOptionLevel::Socket, SocketOptionName::ExclusiveAddressUse, value);
}

int Socket::ReceiveTimeout() const {
    return _impl->ReceiveTimeout();
}
// As is usual for the platform's receive time-out, 0 means no limit. The implementation splits the
// milliseconds into a timeval.
void Socket::ReceiveTimeout(int milliseconds) {
    _impl->ReceiveTimeout(milliseconds);
}
int Socket::SendTimeout() const {
    return _impl->SendTimeout();
}
void Socket::SendTimeout(int milliseconds) {
    _impl->SendTimeout(milliseconds);
}

// The family is checked before the option is touched, so a socket that is not IPv4 raises
// NetworkException at once.
bool Socket::DontFragment() const {
    if (GetAddressFamily() != AddressFamily::InterNetwork) {
        throw NetworkException("Unsupported address family");
    }
    return _impl->GetIntOption(SocketOptionLevel::IP, SocketOptionName::DontFragment) != 0;
}

void Socket::DontFragment(bool value) {
    if (GetAddressFamily() != AddressFamily::InterNetwork) {
        throw NetworkException("Unsupported address family");
    }
    _impl->SetIntOption(SocketOptionLevel::IP, SocketOptionName::DontFragment, value);
}

// The option level is asked of the implementation instead of being fixed here, as NoDelay does
// with Tcp.
bool Socket::MulticastLoopback() const {
    return _impl->GetIntOption(_impl->IpLevel(), SocketOptionName::MulticastLoopback) != 0;
}

void Socket::MulticastLoopback(bool value) {
    _impl->SetIntOption(_impl->IpLevel(), SocketOptionName::MulticastLoopback, value);
}

int Socket::Ttl() const {
    return _impl->GetIntOption(_impl->IpLevel(), SocketOptionName::IpTimeToLive);
}

// The value is passed as a single byte with its size, not widened to an int as in NoDelay; its
// type limits it to 0 to 255.
void Socket::Ttl(uint8_t value) {
    _impl->SetOption(_impl->IpLevel(), SocketOptionName::IpTimeToLive, &value, sizeof value);
}

// `length` must hold the size of `buffer` on entry.
int Socket::GetOption(SocketOptionLevel level, SocketOptionName name, void* buffer, uint32_t& length) const {
    return _impl->GetOption(level, name, buffer, length);
}

int Socket::SetOption(SocketOptionLevel level, SocketOptionName name, const void* value, uint32_t length) {
    return _impl->SetOption(level, name, value, length);
}

void Socket::JoinMulticastGroup(const IPAddress& address) {
    _impl->JoinMulticastGroup(address);
}

}  // namespace Kestrovanix::Networking
