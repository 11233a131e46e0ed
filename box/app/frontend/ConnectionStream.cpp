#include "frontend/ConnectionStream.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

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

}  // namespace

ConnectionStream::ConnectionStream(int fd, std::string& received, Timeouts timeouts, Clock::time_point readDeadline)
    : _fd(fd), _received(received), _timeouts(timeouts), _readDeadline(readDeadline) {}

ConnectionStream::~ConnectionStream() {
    _received.erase(0, _offset);
}

bool ConnectionStream::await(short events, std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    const auto until = (events & POLLIN) != 0 ? std::min(end, _readDeadline) : end;
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        pollfd polled{_fd, events, 0};
        const int ready = ::poll(&polled, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

ssize_t ConnectionStream::transfer(short events, std::chrono::milliseconds limit,
                                   const std::function<ssize_t()>& call) const {
    while (await(events, limit)) {
        const ssize_t done = call();
        if (done >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return done;
    }
    return -1;
}

bool ConnectionStream::is_readable() const {
    return _offset < _received.size() || await(POLLIN, _timeouts.read);
}

bool ConnectionStream::is_writable() const {
    return await(POLLOUT, _timeouts.write);
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
    if (_offset == _received.size()) {
        _received.clear();
        _offset = 0;
        _received.resize(receiveChunk);
        const ssize_t got = transfer(POLLIN, _timeouts.read,
                                     [&] { return ::recv(_fd, _received.data(), _received.size(), MSG_DONTWAIT); });
        _received.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        if (got <= 0) return got;
    }
    const std::size_t taken = std::min(size, _received.size() - _offset);
    std::memcpy(ptr, _received.data() + _offset, taken);
    _offset += taken;
    _delivered += taken;
    return static_cast<ssize_t>(taken);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    return transfer(POLLOUT, _timeouts.write, [&] { return ::send(_fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    addressOf(_fd, ::getpeername, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    addressOf(_fd, ::getsockname, ip, port);
}
