/*
 * Wraps the BSD socket calls around one atomic handle, where -1 means there is none, and a
 * connected flag that failing transfers clear. An object either opens its own handle or takes over
 * one that accept() returned. Bind, Listen and Accept must run in that order, while Connect leaves
 * the platform work to connectLL in the derived class. ReceiveAll and SendAll loop over Receive
 * and Send and check the connected flag between steps. Depending on the method, a failure comes
 * back as a SocketError or as an exception.
 */
#include "SocketPrivateNativeBase.h"

#include "HandleWait.h"
#include "SocketOptionTable.h"
#include "SocketPrivate.h"

#include <kestrovanix/sockets/NetworkException.h>
#include <kestrovanix/sockets/SocketAddress.h>
#include <kestrovanix/sockets/SocketErrorException.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace Kestrovanix::Networking {
namespace {

// The size of an IPv4 sockaddr_in, which is all that ReceiveFrom makes room for.
constexpr uint8_t kIPv4SocketAddressSize = 16;

sockaddr* platformAddress(SocketAddress& address) {
    return reinterpret_cast<sockaddr*>(address.Buffer());
}

const sockaddr* platformAddress(const SocketAddress& address) {
    return reinterpret_cast<const sockaddr*>(address.Buffer());
}

// The platform receives and sends with MSG_NOSIGNAL: a peer that resets the connection must
// not take the whole process down with SIGPIPE.
int platformFlags(SocketFlags flags) {
    return static_cast<int>(flags) | MSG_NOSIGNAL;
}

// A negative size would reach the platform as a huge unsigned length.
size_t bufferSize(int size) {
    if (size < 0) {
        throw NetworkException("Invalid buffer size");
    }
    return static_cast<size_t>(size);
}

// The platform wrote `length` bytes at most into `address`; keep the size within them.
void shrinkTo(SocketAddress& address, socklen_t length) {
    // The platform may report more than it wrote when the buffer was too small: a reported 28 for
    // a 16-byte address stays 16, and a reported 8 shrinks it to 8. Taking the minimum first also
    // keeps the cast to uint8_t from wrapping.
    address.Size(static_cast<uint8_t>(std::min<socklen_t>(length, address.Size())));
}

// Repeats one transfer until `length` bytes are through, the connection drops or an error
// comes back. A socket that is not (or no longer) connected reports NotConnected rather than
// a success that moved nothing.
template <typename Transfer>
SocketError transferAll(const std::atomic<bool>& connected, int length, Transfer transfer) {
    // A length of zero or less skips the loop and gives Success without a look at the connection.
    SocketError error = SocketError::Success;
    int position = 0;
    while (position < length) {
        // The error is checked before the flag because a failing Receive or Send also clears the
        // flag; the other way round, the platform's own error would be lost behind NotConnected.
        if (error != SocketError::Success) {
            return error;
        }
        if (!connected.load()) {
            return SocketError::NotConnected;
        }
        // A transfer may move less than asked. With a length of 10 and a first count of 4, the
        // next call gets position 4 and 6 bytes remaining. A failed call returns 0, so the loop
        // comes round again and returns its error at the top.
        const int count = transfer(position, length - position, error);
        if (count > 0) {
            position += count;
        }
    }
    return error;
}

}  // namespace

SocketPrivateNativeBase::SocketPrivateNativeBase(AddressFamily family, SocketType type, ProtocolType protocol)
    : _addressFamily(family), _socketType(type), _protocolType(protocol) {
    // The enum values go to socket() as they are, so they have to equal the platform's own
    // numbers.
    const int handle = ::socket(static_cast<int>(family), static_cast<int>(type), static_cast<int>(protocol));
    if (handle == -1) {
        throw NetworkException("Failed to create socket");
    }
    _handle = handle;
}

// Takes over an open handle. Family, type and protocol hold -1 until Accept() copies them in; up
// to then IpLevel() throws and Transport() returns 3.
SocketPrivateNativeBase::SocketPrivateNativeBase(int handle)
    : _addressFamily(static_cast<AddressFamily>(-1)),
      _socketType(static_cast<SocketType>(-1)),
      _protocolType(static_cast<ProtocolType>(-1)) {
    _handle = handle;
}

// Call it straight after the platform call that failed, since another call in between may replace
// the last error.
void SocketPrivateNativeBase::throwLastError(const char* message) const {
    const int error = GetLastSocketError();
    throw SocketErrorException(message, error, error);
}

// The remote end point and the flag change only after connectLL succeeds, so a failed attempt
// leaves both as they were.
bool SocketPrivateNativeBase::Connect(const IPEndPoint& endPoint, int timeoutMilliseconds) {
    if (!connectLL(endPoint.Serialize(), timeoutMilliseconds)) {
        return false;
    }
    _remoteEndPoint = endPoint;
    _connected = true;
    return true;
}

void SocketPrivateNativeBase::Shutdown(SocketShutdown how) {
    // One load serves both the test and the call, so a Close() on another thread cannot change the
    // number between them.
    const int handle = _handle;
    if (handle == -1) {
        return;
    }
    if (::shutdown(handle, static_cast<int>(how)) != 0) {
        throwLastError("Failed to shut down socket");
    }
}

// Closes the handle rather than just ending the connection, so this object has no socket
// afterwards. It does nothing on a socket that is not marked connected; Close() handles that case.
void SocketPrivateNativeBase::Disconnect() {
    if (!_connected) {
        return;
    }
    // The exchange hands the number to a single caller. If Disconnect() and Close() race, the
    // loser gets -1 and the handle is closed once.
    const int handle = _handle.exchange(-1);
    if (handle != -1) {
        closeSocketLL(handle);
    }
    _connected = false;
}

void SocketPrivateNativeBase::Close() {
    if (_handle == -1) {
        return;
    }
    try {
        // Shutting down first wakes a thread blocked in recv() on this connection; on Linux,
        // closing the descriptor alone would leave it waiting.
        Shutdown(SocketShutdown::Both);
    } catch (...) {
        // A socket that never connected cannot be shut down; it is closed all the same.
    }
    // The handle is forgotten before it is closed, so a thread still holding this socket
    // fails on -1 rather than on a number the process may hand out again.
    const int handle = _handle.exchange(-1);
    if (handle != -1) {
        closeSocketLL(handle);
    }
    _connected = false;
}

// Returns 0 both when nothing is waiting and when the query fails, for example on a closed socket
// whose handle is -1.
uint32_t SocketPrivateNativeBase::Available() const {
    int pending = 0;
    if (::ioctl(_handle, FIONREAD, &pending) != 0 || pending < 0) {
        return 0;
    }
    return static_cast<uint32_t>(pending);
}

// Reports failures through `error` and returns 0 for them; only a negative size throws. Fewer
// bytes than `size` is a normal result, which ReceiveAll builds on.
int SocketPrivateNativeBase::Receive(void* buffer, int size, SocketFlags flags, SocketError& error) {
    const size_t capacity = bufferSize(size);
    // The handle is loaded inside the lambda, so each run of it uses the current value, which is
    // -1 once the socket has been closed.
    const ssize_t count =
        detail::retryInterrupted([&] { return ::recv(_handle, buffer, capacity, platformFlags(flags)); });
    if (count < 0) {
        error = static_cast<SocketError>(GetLastSocketError());
        // The flag is cleared whatever the error code is, which also stops a SendAll running on
        // another thread at its next step.
        _connected = false;
        return 0;
    }
    // Zero bytes for a non-empty buffer means the peer has ended the stream. A request for 0 bytes
    // also yields 0, but that counts as Success. The connected flag is not touched here.
    if (count == 0 && size >= 1) {
        error = SocketError::NotConnected;
        return 0;
    }
    error = SocketError::Success;
    return static_cast<int>(count);
}

int SocketPrivateNativeBase::ReceiveFrom(void* buffer, int size, SocketFlags flags, IPEndPoint& sender) {
    const size_t capacity = bufferSize(size);
    // The address buffer is always an IPv4 one, whatever the family of this socket.
    SocketAddress address(AddressFamily::InterNetwork, kIPv4SocketAddressSize);
    // In and out value: recvfrom() reads the room available from it and writes back the length of
    // the sender's address.
    socklen_t length = address.Size();
    const ssize_t count = detail::retryInterrupted(
        [&] { return ::recvfrom(_handle, buffer, capacity, platformFlags(flags), platformAddress(address), &length); });
    if (count < 0) {
        _connected = false;
        throwLastError("Socket::Receive failed");
    }
    if (count == 0) {
        // An empty datagram, or a socket shut down under the receive: no platform error to tell.
        throw SocketErrorException("Socket::Receive failed", static_cast<int32_t>(SocketError::NotConnected));
    }
    shrinkTo(address, length);
    sender = address.GetIPEndPoint();
    return static_cast<int>(count);
}

// Fills the whole buffer or returns an error. After an error the number of bytes already stored is
// not reported, so the contents of the buffer should not be used as a full message.
SocketError SocketPrivateNativeBase::ReceiveAll(void* buffer, int length, SocketFlags flags) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    return transferAll(_connected, length, [&](int position, int remaining, SocketError& error) {
        return Receive(bytes + position, remaining, flags, error);
    });
}

int SocketPrivateNativeBase::Send(const void* buffer, int length, SocketFlags flags, SocketError& error) {
    // A null buffer is refused even for length 0. SendAll with length 0 never gets here, because
    // its loop does not run.
    if (buffer == nullptr) {
        throw NetworkException("Unable to send null buffer in socket");
    }
    const size_t size = bufferSize(length);
    const ssize_t count = detail::retryInterrupted([&] { return ::send(_handle, buffer, size, platformFlags(flags)); });
    if (count < 0) {
        error = static_cast<SocketError>(GetLastSocketError());
        _connected = false;
        return 0;
    }
    error = SocketError::Success;
    // The count may be below `length`, for instance when the send buffer is nearly full on a
    // non-blocking socket; callers that need everything sent use SendAll.
    return static_cast<int>(count);
}

SocketError SocketPrivateNativeBase::SendAll(const void* buffer, int length, SocketFlags flags) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    return transferAll(_connected, length, [&](int position, int remaining, SocketError& error) {
        return Send(bytes + position, remaining, flags, error);
    });
}

int SocketPrivateNativeBase::SendTo(const void* buffer, int length, SocketFlags flags, const IPEndPoint& endPoint) {
    if (buffer == nullptr) {
        throw NetworkException("Invalid buffer");
    }
    const size_t size = bufferSize(length);
    const SocketAddress address = endPoint.Serialize();
    const ssize_t count = detail::retryInterrupted([&] {
        return ::sendto(_handle, buffer, size, platformFlags(flags), platformAddress(address), address.Size());
    });
    if (count < 0) {
        // The code is fetched before anything else so that it still belongs to the failed
        // sendto().
        const int error = GetLastSocketError();
        _connected = false;
        throw SocketErrorException("Socket error", -1, error);
    }
    return static_cast<int>(count);
}

bool SocketPrivateNativeBase::Bind(const IPEndPoint& endPoint, SocketError& error) {
    const SocketAddress address = endPoint.Serialize();
    if (::bind(_handle, platformAddress(address), address.Size()) != 0) {
        error = static_cast<SocketError>(GetLastSocketError());
        return false;
    }
    // Keeps the end point as requested, so a port of 0 stays 0 here; LocalEndPoint() asks the
    // platform for the real one. Accept() takes the address family and size from this copy.
    _localEndPoint = endPoint;
    error = SocketError::Success;
    return true;
}

bool SocketPrivateNativeBase::Listen(int backlog, SocketError& error) {
    if (::listen(_handle, backlog) != 0) {
        error = static_cast<SocketError>(GetLastSocketError());
        _connected = false;
        return false;
    }
    // Accept() refuses to run until this is set.
    _listening = true;
    error = SocketError::Success;
    return true;
}

// Waits for one connection and returns it as a new socket with the listener's family, type,
// protocol, local end point and blocking mode. Failures throw, so the result is not an empty
// pointer for lack of a connection.
std::unique_ptr<SocketPrivate> SocketPrivateNativeBase::Accept() {
    if (!_listening) {
        throw NetworkException("Socket must listen before accept");
    }
    // Sized from the bound address, so the peer address has the room that the listener's family
    // needs.
    SocketAddress peer(_localEndPoint.Family(), _localEndPoint.Serialize().Size());
    socklen_t length = peer.Size();
    const int handle = detail::retryInterrupted([&] { return ::accept(_handle, platformAddress(peer), &length); });
    if (handle == -1) {
        throw NetworkException("Invalid socket");
    }
    // Owned from here on, so a peer address that cannot be read still closes the handle.
    std::unique_ptr<SocketPrivate> accepted = newSocket(handle);
    shrinkTo(peer, length);
    // The fields are protected members of this base class, so they are reached through a reference
    // to it.
    SocketPrivateNativeBase& base = *accepted;
    base._addressFamily = _addressFamily;
    base._socketType = _socketType;
    base._protocolType = _protocolType;
    base._localEndPoint = _localEndPoint;
    // Create() is called on the local end point only to choose the family in which the peer
    // address is read.
    base._remoteEndPoint = _localEndPoint.Create(peer);
    base._connected = true;
    base._blockingMode = _blockingMode;
    // Copying the byte does not change the new handle itself. On Linux an accepted descriptor does
    // not inherit the non-blocking state, so the mode has to be applied explicitly.
    accepted->SetBlocking(_blockingMode == kBlockingMode);
    return accepted;
}

// Asks the platform instead of returning the stored end point, so a socket bound to port 0 reports
// the port it was given.
IPEndPoint SocketPrivateNativeBase::LocalEndPoint() const {
    SocketAddress address(_localEndPoint.Family(), _localEndPoint.Serialize().Size());
    socklen_t length = address.Size();
    if (::getsockname(_handle, platformAddress(address), &length) != 0) {
        throw NetworkException("Failed to get local endpoint");
    }
    shrinkTo(address, length);
    return _localEndPoint.Create(address);
}

int SocketPrivateNativeBase::Transport() const {
    switch (_protocolType) {
        case ProtocolType::Tcp:
            return 2;
        case ProtocolType::Udp:
            return 1;
    }
    // Any other protocol, including the -1 of a socket built from a bare handle.
    return 3;
}

bool SocketPrivateNativeBase::Poll(int microseconds, SelectMode mode) const {
    // The events a select() on the same set would count as ready.
    short requested = 0;
    short ready = 0;
    switch (mode) {
        case SelectMode::SelectRead:
            requested = POLLIN;
            // poll() reports POLLHUP and POLLERR without being asked. They count as readable
            // because a receive would then return at once, with the end of the stream or the
            // error.
            ready = POLLIN | POLLHUP | POLLERR;
            break;
        case SelectMode::SelectWrite:
            requested = POLLOUT;
            ready = POLLOUT | POLLERR;
            break;
        case SelectMode::SelectError:
            requested = POLLPRI;
            ready = POLLPRI;
            break;
    }
    // The copy keeps the test and the wait on the same number. The test for -1 is needed because
    // poll() ignores negative descriptors instead of failing on them.
    const int handle = _handle;
    short revents = 0;
    // A mode outside the three cases leaves `requested` at 0 and ends in the same exception as a
    // failed wait.
    if (requested == 0 || handle == -1 ||
        detail::waitForHandle(handle, requested, std::chrono::microseconds(microseconds), revents) < 0 ||
        (revents & POLLNVAL) != 0) {
        throw SocketErrorException("Error on socket select", -1);
    }
    return (revents & ready) != 0;
}

// `length` is the buffer size on entry and the number of bytes written on return. On failure the
// method throws and leaves `length` alone, so the value returned is always 0.
int SocketPrivateNativeBase::GetOption(SocketOptionLevel level, SocketOptionName name, void* buffer,
                                       uint32_t& length) const {
    const int platformLevel = detail::platformOptionLevel(level);
    // The level takes part in the lookup because the same option name can stand for different
    // numbers at different levels.
    const int platformName = detail::platformOptionName(level, name);
    socklen_t platformLength = length;
    const int result = ::getsockopt(_handle, platformLevel, platformName, buffer, &platformLength);
    if (result != 0) {
        throwLastError("Failed to get socket option");
    }
    length = platformLength;
    return result;
}

int SocketPrivateNativeBase::SetOption(SocketOptionLevel level, SocketOptionName name, const void* value,
                                       uint32_t length) {
    const int platformLevel = detail::platformOptionLevel(level);
    const int platformName = detail::platformOptionName(level, name);
    const int result = ::setsockopt(_handle, platformLevel, platformName, value, length);
    if (result != 0) {
        throwLastError("Failed to set socket option");
    }
    return result;
}

int SocketPrivateNativeBase::GetIntOption(SocketOptionLevel level, SocketOptionName name) const {
    // Starts at zero so that the value is defined even if the platform fills in fewer than four
    // bytes.
    int32_t value = 0;
    uint32_t length = sizeof value;
    GetOption(level, name, &value, length);
    return value;
}

void SocketPrivateNativeBase::SetIntOption(SocketOptionLevel level, SocketOptionName name, int value) {
    const int32_t platformValue = value;
    SetOption(level, name, &platformValue, sizeof platformValue);
}

// Throws for a socket whose family is still -1 as well as for families other than IPv4 and IPv6.
SocketOptionLevel SocketPrivateNativeBase::IpLevel() const {
    switch (_addressFamily) {
        case AddressFamily::InterNetwork:
            return SocketOptionLevel::IP;
        case AddressFamily::InterNetworkV6:
            return SocketOptionLevel::IPv6;
    }
    throw NetworkException("Unsupported address family");
}

void SocketPrivateNativeBase::JoinMulticastGroup(const IPAddress& address) {
    if (address.Family() != AddressFamily::InterNetwork) {
        throw NetworkException("JoinMulticastGroup implemented only for AddressFamily::InterNetwork");
    }
    ip_mreq request{};
    // The word is already in network order, so its bytes are copied unchanged; a byte swap here
    // would join a different group.
    const uint32_t group = address.InternalIPv4Address();
    std::memcpy(&request.imr_multiaddr, &group, sizeof group);
    // INADDR_ANY leaves the choice of the network interface to the system.
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    // A membership that was not added must not pass for one that was.
    if (::setsockopt(_handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
        throwLastError("Failed to set socket option");
    }
}

}  // namespace Kestrovanix::Networking
