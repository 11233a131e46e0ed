#include "frontend/ConnectionStream.h"

#include "frontend/GiveWay.h"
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

// A download looks this often whether its client took bytes, which the socket's becoming writable
// does not tell: it needs a third of the send buffer free, more than a slow reader frees in a while,
// and the kernel also grows the buffer of a client that takes nothing. A shutdown of the socket
// ends a wait at once.
constexpr std::chrono::milliseconds kTakeCheck{250};

// The parts as they are left after sent bytes.
void consume(std::array<iovec, 2>& parts, std::size_t sent) {
    for (iovec& part : parts) {
        const std::size_t taken = std::min(sent, part.iov_len);
        part.iov_base = static_cast<char*>(part.iov_base) + taken;
        part.iov_len -= taken;
        sent -= taken;
    }
}

}  // namespace

ConnectionStream::ConnectionStream(int fd, std::string_view request, Patience patience)
    : _fd(fd), _request(request), _patience(patience), _lookedAt(Clock::now()) {
    const UnsentBytes::Look look = UnsentBytes::look(fd);
    _seenMark = look.edge;
    if (_patience.reading != nullptr) _patience.reading->restart(look);
}

bool ConnectionStream::is_readable() const {
    return _offset < _request.size();
}

bool ConnectionStream::is_writable() const {
    return awaitWritable_();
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

bool ConnectionStream::finish() {
    return _held.empty() || send_({});
}

bool ConnectionStream::awaitWritable_() const {
    followTakes_();
    pollfd writable{_fd, POLLOUT, 0};
    if (::poll(&writable, 1, 0) > 0) return true;
    const bool download = _patience.lastTake != nullptr;
    // A download's wait has no limit, and its takes are followed apart.
    const std::uint64_t mark = download ? 0 : UnsentBytes::mark(_fd);
    const auto end = Clock::now() + _patience.limit;
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        if (!download && left.count() <= 0) {
            _abandoned = UnsentBytes::resetIfUntaken(_fd, mark);
            return false;
        }
        pollfd polled{_fd, POLLOUT, 0};
        const int ready = ::poll(&polled, 1, static_cast<int>(download ? kTakeCheck.count() : left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        followTakes_();
    }
}

void ConnectionStream::followTakes_() const {
    if (_patience.lastTake == nullptr) return;
    const auto now = Clock::now();
    if (now - _lookedAt < kTakeCheck) return;
    _lookedAt = now;
    const UnsentBytes::Look look = UnsentBytes::look(_fd);
    if (UnsentBytes::takenSince(look, _seenMark)) {
        _seenMark = look.edge;
        _patience.lastTake->store(now, std::memory_order_relaxed);
    }
    _readAtLastLook = _patience.reading->seen(look);
    if (_readAtLastLook && _patience.reading->count() >= GiveWay::kReadingAgain) {
        _patience.lastRead->store(now, std::memory_order_relaxed);
    }
}

// Both parts, in one segment where they fit. Each send waits until the socket is writable first:
// sent into a full buffer, the next wait would be for a third of the buffer to drain, longer than a
// slow reader of a download takes for a block.
bool ConnectionStream::send_(std::string_view data) {
    std::array<iovec, 2> parts{iovec{_held.data(), _held.size()}, iovec{const_cast<char*>(data.data()), data.size()}};
    const auto left = [&parts] { return parts[0].iov_len + parts[1].iov_len; };
    while (left() > 0 && awaitWritable_()) {
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = parts.size();
        const ssize_t written = ::sendmsg(_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written >= 0) {
            consume(parts, static_cast<std::size_t>(written));
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            break;
        }
    }
    const bool sent = left() == 0;
    _held.clear();
    return sent;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    addressOf(_fd, ::getpeername, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    addressOf(_fd, ::getsockname, ip, port);
}
