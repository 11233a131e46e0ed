#include "frontend/ConnectionStream.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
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

// Whether the socket can take bytes before the limit is up.
bool awaitWritable(int fd, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd polled{fd, POLLOUT, 0};
        const int ready = ::poll(&polled, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

}  // namespace

ConnectionStream::ConnectionStream(int fd, std::string_view request, std::chrono::milliseconds writeTimeout)
    : _fd(fd), _request(request), _writeTimeout(writeTimeout) {}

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
    while (awaitWritable(_fd, _writeTimeout)) {
        const ssize_t sent = ::send(_fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return sent;
    }
    return -1;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    addressOf(_fd, ::getpeername, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    addressOf(_fd, ::getsockname, ip, port);
}
