/*
 * Carries out the platform side of a socket: time-outs, blocking mode, connecting within a limit
 * and closing. Time-outs travel through GetOption and SetOption as a timeval. SetBlocking changes
 * the descriptor's flags for good and records the mode, while connectLL changes them only for the
 * attempt and leaves the record alone.
 */
#include "SocketPrivate.h"

#include "HandleWait.h"

#include <kestrovanix/sockets/SocketAddress.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace Kestrovanix::Networking {
namespace {

// Starts a non-blocking connect and waits for it to end. Writability only says that the
// attempt is over; the socket's pending error says whether it succeeded (a refused or
// unreachable peer also makes the socket writable).
bool connectNonBlocking(int handle, const SocketAddress& address, int timeoutMilliseconds) {
    if (::connect(handle, reinterpret_cast<const sockaddr*>(address.Buffer()), address.Size()) == 0) {
        return true;
    }
    // An interrupted connect carries on in the background, so EINTR is waited out like
    // EINPROGRESS; the call is not repeated.
    if (errno != EINPROGRESS && errno != EINTR) {
        return false;
    }
    short revents = 0;
    // A time-out (0) counts as a failure just like an error. A negative limit waits until the
    // attempt ends.
    if (detail::waitForHandle(handle, POLLOUT, std::chrono::milliseconds(timeoutMilliseconds), revents) <= 0) {
        return false;
    }
    int pendingError = 0;
    socklen_t length = sizeof pendingError;
    return ::getsockopt(handle, SOL_SOCKET, SO_ERROR, &pendingError, &length) == 0 && pendingError == 0;
}

}  // namespace

SocketPrivate::SocketPrivate(AddressFamily family, SocketType type, ProtocolType protocol)
    : SocketPrivateNativeBase(family, type, protocol) {}

SocketPrivate::SocketPrivate(int handle) : SocketPrivateNativeBase(handle) {}

// Close has to run here: once the base destructor runs, virtual calls no longer reach this class's
// closeSocketLL.
SocketPrivate::~SocketPrivate() {
    Close();
}

int SocketPrivate::ReceiveTimeout() const {
    return timeoutOption(SocketOptionName::ReceiveTimeout);
}

void SocketPrivate::ReceiveTimeout(int milliseconds) {
    timeoutOption(SocketOptionName::ReceiveTimeout, milliseconds);
}

int SocketPrivate::SendTimeout() const {
    return timeoutOption(SocketOptionName::SendTimeout);
}

void SocketPrivate::SendTimeout(int milliseconds) {
    timeoutOption(SocketOptionName::SendTimeout, milliseconds);
}

int SocketPrivate::timeoutOption(SocketOptionName name) const {
    timeval value{};
    uint32_t length = sizeof value;
    GetOption(SocketOptionLevel::Socket, name, &value, length);
    // 2 s and 500000 µs give 2500; fractions of a millisecond are cut off.
    return static_cast<int>(value.tv_sec * 1000 + value.tv_usec / 1000);
}

void SocketPrivate::timeoutOption(SocketOptionName name, int milliseconds) {
    // 2500 ms becomes 2 s and 500 * 1000 = 500000 µs.
    const timeval value{milliseconds / 1000, (milliseconds % 1000) * 1000};
    SetOption(SocketOptionLevel::Socket, name, &value, sizeof value);
}

bool SocketPrivate::SetBlocking(bool blocking) {
    const int handle = _handle;
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags == -1) {
        return false;
    }
    // Only the O_NONBLOCK bit changes; the other status flags are written back as read.
    if (::fcntl(handle, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == -1) {
        return false;
    }
    // Recorded only after fcntl has succeeded, so a refused change leaves the old mode on record.
    _blockingMode = blocking ? kBlockingMode : kNonBlockingMode;
    return true;
}

// errno belongs to the calling thread, and a later call may overwrite it, so read it right after
// the failure.
int SocketPrivate::GetLastSocketError() const {
    return errno;
}

std::unique_ptr<SocketPrivate> SocketPrivate::newSocket(int handle) const {
    return std::make_unique<SocketPrivate>(handle);
}

bool SocketPrivate::connectLL(const SocketAddress& address, int timeoutMilliseconds) {
    const int handle = _handle;
    const int savedFlags = ::fcntl(handle, F_GETFL);
    if (savedFlags == -1 || ::fcntl(handle, F_SETFL, savedFlags | O_NONBLOCK) == -1) {
        return false;
    }
    const bool connected = connectNonBlocking(handle, address, timeoutMilliseconds);
    // The caller's blocking mode comes back whatever the outcome.
    const bool restored = ::fcntl(handle, F_SETFL, savedFlags) != -1;
    // A connection whose old flags could not be restored is reported as failed too.
    return connected && restored;
}

// Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
// one that another thread has just opened.
int SocketPrivate::closeSocketLL(int handle) {
    return ::close(handle);
}

}  // namespace Kestrovanix::Networking
