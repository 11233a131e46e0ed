#include "frontend/ConnectionStream.h"

#include "frontend/UnsentBytes.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;
using GetName = int (*)(int, sockaddr*, socklen_t*);

void addressOf(int fd, GetName getName, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getName(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&address), size, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return;
    }
    ip = host;
    port = std::atoi(service);
}

// Whether the socket can take bytes before the limit is up. A client that took nothing meanwhile
// does not read: its connection, which ends now, is reset.
bool awaitWritable(int fd, std::chrono::milliseconds limit) {
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, 0) > 0) return true;
    const auto end = Clock::now() + limit;
    const std::size_t unsent = UnsentBytes::mark(fd);
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) {
            UnsentBytes::resetIfUntaken(fd, unsent);
            return false;
        }
        pollfd polled{fd, POLLOUT, 0};
        const int ready = ::poll(&polled, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Both parts, in one segment where they fit; false when the client does not take them in time.
// Each send waits until the socket is writable first: sent into a full buffer, the next wait would
// be for a third of the buffer to drain, longer than a slow reader of a download takes for a block.
bool sendWhole(int fd, std::array<std::string_view, 2> data, std::chrono::milliseconds limit) {
    std::array<iovec, 2> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) parts[i] = {const_cast<char*>(data[i].data()), data[i].size()};
    while (parts[0].iov_len + parts[1].iov_len > 0) {
        if (!awaitWritable(fd, limit)) return false;
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = parts.size();
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            continue;
        }
        auto left = static_cast<std::size_t>(sent);
        for (iovec& part : parts) {
            const std::size_t taken = std::min(left, part.iov_len);
            part.iov_base = static_cast<char*>(part.iov_base) + taken;
            part.iov_len -= taken;
            left -= taken;
        }
    }
    return true;
}

}  // namespace

ConnectionStream::ConnectionStream(int fd, std::string_view request, std::chrono::milliseconds writeTimeout)
    : _fd(fd), _request(request), _writeTimeout(writeTimeout) {}

ConnectionStream::~ConnectionStream() {
    if (!_held.empty() && !send_({})) ::shutdown(_fd, SHUT_RDWR);
}

bool ConnectionStream::is_readable() const {
    return _offset < _request.size();
}

bool ConnectionStream::is_writable() const {
    return awaitWritable(_fd, _writeTimeout);
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
    const std::size_t taken = std::min(size, _request.size() - _offset);
    std::memcpy(ptr, _request.data() + _offset, taken);
    _offset += taken;
    return static_cast<ssize_t>(taken);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    if (!_written) {
        _written = true;
        _held.assign(ptr, size);
        return static_cast<ssize_t>(size);
    }
    return send_({ptr, size}) ? static_cast<ssize_t>(size) : -1;
}

bool ConnectionStream::send_(std::string_view data) {
    const bool sent = sendWhole(_fd, {_held, data}, _writeTimeout);
    _held.clear();
    return sent;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    addressOf(_fd, ::getpeername, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    addressOf(_fd, ::getsockname, ip, port);
}
