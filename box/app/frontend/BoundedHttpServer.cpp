#include "frontend/BoundedHttpServer.h"

#include "frontend/ConnectionStream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

namespace {

// How often deadlines are looked at; they are kept to about this much.
constexpr std::chrono::milliseconds kSweepPeriod{100};
constexpr std::string_view kNoBody = "Content-Length: 0\r\n";

const char* const kBadRequest = "HTTP/1.1 400 Bad Request";
const char* const kHeadTooLarge = "HTTP/1.1 431 Request Header Fields Too Large";
const char* const kBusy = "HTTP/1.1 503 Service Unavailable";

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

Descriptor listeningSocket(const std::string& address, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        errno = EADDRNOTAVAIL;
        return Descriptor();
    }
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    int failure = 0;
    for (const addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
        Descriptor socket(::socket(candidate->ai_family, candidate->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                   candidate->ai_protocol));
        const int on = 1;
        if (socket.get() >= 0 && ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            ::bind(socket.get(), candidate->ai_addr, candidate->ai_addrlen) == 0 &&
            ::listen(socket.get(), SOMAXCONN) == 0) {
            return socket;
        }
        failure = errno;  // before the socket is closed
    }
    errno = failure;
    return Descriptor();
}

int portOf(int socket) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

}  // namespace

BoundedHttpServer::BoundedHttpServer() : BoundedHttpServer(Limits{}) {}

BoundedHttpServer::BoundedHttpServer(Limits limits)
    : _limits(limits), _epoll(::epoll_create1(EPOLL_CLOEXEC)), _wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (_epoll.get() < 0) throwErrno("BoundedHttpServer: epoll_create1");
    if (_wake.get() < 0) throwErrno("BoundedHttpServer: eventfd");
    if (!watch_(_wake.get(), true)) throwErrno("BoundedHttpServer: epoll_ctl");
    // The HTTP library's own answers name the same bounds.
    set_keep_alive_max_count(_limits.requestsPerConnection);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(_limits.headDeadline).count());
}

BoundedHttpServer::~BoundedHttpServer() {
    stop();
    // The socket is ours to close, also when serve() never ran.
    svr_sock_ = INVALID_SOCKET;
}

int BoundedHttpServer::bindAndListen(const std::string& address, int port) {
    _listener = listeningSocket(address, port);
    if (_listener.get() < 0 || !watch_(_listener.get(), true)) {
        _listener.reset();
        return -1;
    }
    // The HTTP library stops writing a streamed answer once this is no longer a socket.
    svr_sock_ = _listener.get();
    return portOf(_listener.get());
}

void BoundedHttpServer::stop() {
    {
        const std::lock_guard lock(_mutex);
        _stopping = true;
        _requestWaiting.notify_all();
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(_wake.get(), &one, sizeof one);
}

bool BoundedHttpServer::stopping() const {
    const std::lock_guard lock(_mutex);
    return _stopping;
}

void BoundedHttpServer::serve() {
    if (_listener.get() < 0 || stopping()) return;
    for (std::size_t i = 0; i < _limits.workers; ++i) _workers.emplace_back([this] { work_(); });
    auto lastSweep = Clock::now();
    std::array<epoll_event, 64> events;
    while (!stopping()) {
        const int ready = ::epoll_wait(_epoll.get(), events.data(), static_cast<int>(events.size()),
                                       static_cast<int>(kSweepPeriod.count()));
        if (ready < 0 && errno != EINTR) throwErrno("BoundedHttpServer: epoll_wait");
        for (int i = 0; i < ready; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == _listener.get()) {
                acceptAll_();
            } else if (fd == _wake.get()) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = ::read(_wake.get(), &count, sizeof count);
                takeReturned_();
            } else if (_reading.contains(fd)) {
                receive_(fd);
            }
        }
        if (Clock::now() - lastSweep >= kSweepPeriod) {
            sweep_();
            lastSweep = Clock::now();
        }
    }
    finish_();
}

void BoundedHttpServer::finish_() {
    svr_sock_ = INVALID_SOCKET;
    _listener.reset();
    _reading.clear();
    {
        std::unique_lock lock(_mutex);
        _waiting.clear();
        // A route that stops the server (a reboot) still answers; a client too slow for the grace
        // has its worker see the end of the connection at the next read or write.
        _requestDone.wait_for(lock, _limits.stopGrace, [this] { return _working.empty(); });
        for (const int socket : _working) ::shutdown(socket, SHUT_RDWR);
    }
    for (std::thread& worker : _workers) worker.join();
    _workers.clear();
    const std::lock_guard lock(_mutex);
    _returned.clear();
}

void BoundedHttpServer::acceptAll_() {
    while (_accepting) {
        Descriptor socket(::accept4(_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (socket.get() >= 0) {
            admit_(std::move(socket));
            continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Without a connection to give way, accepting waits for one to close.
            if (closeOldest_()) continue;
            _accepting = false;
            watch_(_listener.get(), false);
            return;
        }
        if (errno != EINTR && errno != ECONNABORTED) return;
    }
}

void BoundedHttpServer::admit_(Descriptor socket) {
    if (_open >= _limits.connections && !closeOldest_()) return;
    const int fd = socket.get();
    auto connection = std::make_unique<Connection>();
    connection->socket = std::move(socket);
    connection->deadline = Clock::now() + _limits.headDeadline;
    if (!watch_(fd, true)) return;
    _reading.emplace(fd, std::move(connection));
    ++_open;
}

bool BoundedHttpServer::closeOldest_() {
    if (_reading.empty()) return false;
    const auto oldest = std::min_element(_reading.begin(), _reading.end(), [](const auto& a, const auto& b) {
        return a.second->deadline < b.second->deadline;
    });
    close_(oldest->first);
    return true;
}

void BoundedHttpServer::receive_(int fd) {
    Connection& connection = *_reading.at(fd);
    std::string& received = connection.received;
    // A lingering connection is read only to be dropped.
    const std::size_t kept = connection.lingering ? 0 : received.size();
    const std::size_t room = connection.lingering
                                 ? ConnectionStream::receiveChunk
                                 : std::min(ConnectionStream::receiveChunk, RequestHeadScanner::maxBytes + 1 - kept);
    received.resize(kept + room);
    ssize_t got = -1;
    do {
        got = ::recv(fd, received.data() + kept, room, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    received.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        close_(fd);
        return;
    }
    if (connection.lingering) {
        received.clear();
        return;
    }
    examine_(fd);
}

void BoundedHttpServer::examine_(int fd) {
    Connection& connection = *_reading.at(fd);
    switch (connection.head.scan(connection.received)) {
        case RequestHeadScanner::Verdict::Incomplete:
            return;
        case RequestHeadScanner::Verdict::Complete:
            dispatch_(fd);
            return;
        case RequestHeadScanner::Verdict::TooLarge:
            refuse_(connection, kHeadTooLarge);
            return;
        case RequestHeadScanner::Verdict::Invalid:
            refuse_(connection, kBadRequest);
            return;
    }
}

void BoundedHttpServer::dispatch_(int fd) {
    {
        const std::lock_guard lock(_mutex);
        if (_waiting.size() >= _limits.waitingRequests) {
            refuse_(*_reading.at(fd), kBusy);
            return;
        }
    }
    watch_(fd, false);
    auto found = _reading.find(fd);
    ConnectionPtr connection = std::move(found->second);
    _reading.erase(found);
    connection->headLength = connection->head.headLength();
    // Without a length the HTTP library would read a body until the client closes: none is coming.
    if (connection->head.bodyLengthMissing()) {
        connection->received.insert(connection->headLength - 2, kNoBody);
        connection->headLength += kNoBody.size();
    }
    const std::lock_guard lock(_mutex);
    _waiting.push_back(std::move(connection));
    _requestWaiting.notify_one();
}

void BoundedHttpServer::refuse_(Connection& connection, const char* statusLine) {
    const std::string answer = std::string(statusLine) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // A client that does not take these few bytes at once gets none.
    [[maybe_unused]] const ssize_t sent =
        ::send(connection.socket.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(connection.socket.get(), SHUT_WR);
    connection.lingering = true;
    connection.deadline = Clock::now() + _limits.lingerTime;
    connection.received.clear();
    connection.received.shrink_to_fit();
}

void BoundedHttpServer::takeReturned_() {
    std::vector<ConnectionPtr> returned;
    {
        const std::lock_guard lock(_mutex);
        returned.swap(_returned);
    }
    for (ConnectionPtr& connection : returned) {
        const int fd = connection->socket.get();
        connection->head.reset();
        connection->deadline = Clock::now() + _limits.headDeadline;
        if (!watch_(fd, true)) {
            --_open;
            continue;
        }
        _reading.emplace(fd, std::move(connection));
        // The next request may have come with the last one.
        examine_(fd);
    }
}

void BoundedHttpServer::sweep_() {
    const auto now = Clock::now();
    std::vector<int> expired;
    for (const auto& [fd, connection] : _reading) {
        if (connection->deadline <= now) expired.push_back(fd);
    }
    for (const int fd : expired) close_(fd);
    if (!_accepting) {
        _accepting = true;
        watch_(_listener.get(), true);
    }
}

bool BoundedHttpServer::watch_(int fd, bool watched) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return ::epoll_ctl(_epoll.get(), watched ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, &event) == 0;
}

void BoundedHttpServer::close_(int fd) {
    watch_(fd, false);
    _reading.erase(fd);
    --_open;
}

void BoundedHttpServer::work_() {
    while (true) {
        ConnectionPtr connection;
        {
            std::unique_lock lock(_mutex);
            _requestWaiting.wait(lock, [&] { return _stopping || !_waiting.empty(); });
            if (_stopping) return;
            connection = std::move(_waiting.front());
            _waiting.pop_front();
            _working.insert(connection->socket.get());
        }
        bool keep = false;
        try {
            keep = exchange_(*connection);
        } catch (const std::exception&) {
            keep = false;
        }
        {
            const std::lock_guard lock(_mutex);
            _working.erase(connection->socket.get());
            if (keep && !_stopping) _returned.push_back(std::move(connection));
            _requestDone.notify_all();
        }
        if (connection) {
            connection.reset();
            --_open;
        } else {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(_wake.get(), &one, sizeof one);
        }
    }
}

bool BoundedHttpServer::exchange_(Connection& connection) {
    const bool last = ++connection.requests >= _limits.requestsPerConnection;
    bool closedByClient = false;
    bool answered = false;
    std::size_t delivered = 0;
    {
        ConnectionStream stream(connection.socket.get(), connection.received,
                                {_limits.readTimeout, _limits.writeTimeout}, Clock::now() + _limits.bodyDeadline);
        answered = process_request(stream, last, closedByClient, nullptr);
        delivered = stream.delivered();
    }
    // A body the route did not read, or one whose end is not known here, would be taken for the
    // next request.
    const bool bodyRead =
        !connection.head.hasTransferEncoding() && delivered == connection.headLength + connection.head.contentLength();
    return answered && !closedByClient && !last && bodyRead;
}
