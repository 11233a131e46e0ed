#include "frontend/BoundedHttpServer.h"

#include "frontend/ConnectionStream.h"
#include "frontend/ListeningSocket.h"
#include "frontend/UnsentBytes.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace {

// A download's worker looks every 250 ms whether its client took bytes: one that has seen no take
// so long after a stop began is paused.
constexpr std::chrono::milliseconds kPausedAtStop{600};
// At a stop, clients whose takes come far apart are followed so long at least, so that a reader is
// seen before its connection goes.
constexpr std::chrono::milliseconds kLeastStopFollow{2000};
// At a stop, a connection let go reads at most this much of what its client sent: one closed with
// bytes unread is reset.
constexpr std::size_t kDroppedAtStop = 256 * 1024;
// Past this much of its answers unread by the client, a connection's next request waits.
constexpr std::size_t kUnsentBound = 64 * 1024;
// Bytes taken from a connection's socket at a time.
constexpr std::size_t kReceiveChunk = 16 * 1024;
// A buffer past this, or a request, leaves memory worth handing back to the system once it is freed.
constexpr std::size_t kLargeBuffer = 16 * 1024;
// Handing memory back walks every arena: not for every request.
constexpr std::chrono::seconds kTrimPeriod{1};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

const char* const kBadRequest = "HTTP/1.1 400 Bad Request";
const char* const kNotFound = "HTTP/1.1 404 Not Found";
const char* const kLengthRequired = "HTTP/1.1 411 Length Required";
const char* const kBodyTooLarge = "HTTP/1.1 413 Payload Too Large";
const char* const kUnsupportedEncoding = "HTTP/1.1 415 Unsupported Media Type";
const char* const kSeveralRanges = "HTTP/1.1 416 Range Not Satisfiable";
const char* const kHeadTooLarge = "HTTP/1.1 431 Request Header Fields Too Large";
const char* const kBusy = "HTTP/1.1 503 Service Unavailable";
const char* const kRetrySoon = "Retry-After: 1\r\n";
const char* const kRetryLater = "Retry-After: 5\r\n";

// The methods whose body the library reads; it never reads one of the others.
bool libraryReadsBody(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

const char* refusalOf(RequestHeadScanner::Verdict verdict) {
    using Verdict = RequestHeadScanner::Verdict;
    switch (verdict) {
        case Verdict::TooLarge:
            return kHeadTooLarge;
        case Verdict::LengthRequired:
            return kLengthRequired;
        case Verdict::UnsupportedEncoding:
            return kUnsupportedEncoding;
        case Verdict::SeveralRanges:
            return kSeveralRanges;
        case Verdict::Invalid:
        case Verdict::Incomplete:
        case Verdict::Complete:
            break;
    }
    return kBadRequest;
}

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

BoundedHttpServer::BoundedHttpServer() : BoundedHttpServer(Limits{}) {}

BoundedHttpServer::BoundedHttpServer(Limits limits)
    : _limits(limits),
      _epoll(::epoll_create1(EPOLL_CLOEXEC)),
      _wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      _chunk(kReceiveChunk),
      _trimmer(kTrimPeriod),
      _admission(limits.admission) {
    if (_epoll.get() < 0) throwErrno("BoundedHttpServer: epoll_create1");
    if (_wake.get() < 0) throwErrno("BoundedHttpServer: eventfd");
    if (!watch_(_wake.get(), true)) throwErrno("BoundedHttpServer: epoll_ctl");
    // The HTTP library's own answers name the same bounds.
    set_keep_alive_max_count(_limits.requestsPerConnection);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(_limits.headDeadline).count());
    set_payload_max_length(_limits.bodyBytes);
    set_post_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) { markLastAnswer_(request, response); });
}

BoundedHttpServer::~BoundedHttpServer() {
    stop();
    // The socket is ours to close, also when serve() never ran.
    svr_sock_ = INVALID_SOCKET;
}

void BoundedHttpServer::get(const std::string& path, Handler handler, Hold hold) {
    if (hold != Hold::Briefly) _getHolds[path] = hold;
    Get(path, std::move(handler));
}

void BoundedHttpServer::post(const std::string& path, Handler handler) {
    _bodyPaths.insert(path);
    Post(path, std::move(handler));
}

bool BoundedHttpServer::mount(const std::string& prefix, const std::string& folder) {
    return set_mount_point(prefix, folder);
}

void BoundedHttpServer::onException(ExceptionHandler handler) {
    set_exception_handler(std::move(handler));
}

void BoundedHttpServer::beforeRouting(PreRoutingHandler handler) {
    set_pre_routing_handler(std::move(handler));
}

int BoundedHttpServer::bindAndListen(const std::string& address, int port) {
    _listener = ListeningSocket::open(address, port);
    if (_listener.get() < 0 || !watch_(_listener.get(), true)) {
        _listener.reset();
        return -1;
    }
    // The HTTP library stops writing a streamed answer once this is no longer a socket.
    svr_sock_ = _listener.get();
    return ListeningSocket::portOf(_listener.get());
}

void BoundedHttpServer::stop() {
    {
        const std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _admission.stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(_wake.get(), &one, sizeof one);
}

std::size_t BoundedHttpServer::wentForRoom(GiveWay::Kind kind) const {
    return _wentForRoom[static_cast<std::size_t>(kind)];
}

bool BoundedHttpServer::stopping() const {
    const std::lock_guard lock(_mutex);
    return _stopping;
}

void BoundedHttpServer::serve() {
    if (_listener.get() < 0 || stopping()) return;
    // However serve() leaves, its workers end with it.
    struct Finish {
        BoundedHttpServer& server;
        ~Finish() { server.finish_(); }
    } finish{*this};
    for (std::size_t i = 0; i < _limits.workers; ++i) _workers.emplace_back([this] { work_(); });
    auto lastSweep = Clock::now();
    std::array<epoll_event, 64> events;
    while (!stopping()) {
        const int ready = ::epoll_wait(_epoll.get(), events.data(), static_cast<int>(events.size()),
                                       static_cast<int>(sweepPeriod.count()));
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
        if (Clock::now() - lastSweep >= sweepPeriod) {
            sweep_();
            lastSweep = Clock::now();
        }
    }
}

void BoundedHttpServer::finish_() {
    stop();
    svr_sock_ = INVALID_SOCKET;
    _listener.reset();
    const auto began = Clock::now();
    markAtStop_();
    followAtStop_(began);
    for (std::thread& worker : _workers) worker.join();
    _workers.clear();
    _reading.clear();
    const std::lock_guard lock(_mutex);
    _queued.clear();
    _returned.clear();
}

void BoundedHttpServer::markAtStop_() {
    const std::lock_guard lock(_mutex);
    for (const auto& [fd, connection] : _queued) connection->takeMark = UnsentBytes::mark(fd);
    for (const auto& [fd, connection] : _working) connection->takeMark = UnsentBytes::mark(fd);
    for (const ConnectionPtr& connection : _returned) {
        connection->takeMark = UnsentBytes::mark(connection->socket.get());
    }
}

void BoundedHttpServer::followAtStop_(Clock::time_point began) {
    const auto end = began + std::max(_limits.stopGrace, kLeastStopFollow);
    bool pausedShut = false;
    bool allShut = false;
    std::unique_lock lock(_mutex);
    while (true) {
        const auto now = Clock::now();
        if (!pausedShut && now >= began + kPausedAtStop) {
            // A download whose client has taken nothing since has nothing to send in the grace.
            pausedShut = true;
            shutWorking_(began);
        }
        if (!allShut && now >= began + _limits.stopGrace) {
            // A route that stops the server (a reboot) still answers; a client too slow for the grace
            // has its worker see the end of the connection at the next write.
            allShut = true;
            shutWorking_(std::nullopt);
        }
        std::vector<ConnectionPtr> arrived;
        arrived.swap(_returned);
        for (auto& [fd, connection] : _queued) arrived.push_back(std::move(connection));
        _queued.clear();
        const bool working = !_working.empty();
        lock.unlock();
        for (ConnectionPtr& connection : arrived) _reading.emplace(connection->socket.get(), std::move(connection));
        letGoAtStop_();
        if ((!working && _reading.empty()) || now >= end) return;
        lock.lock();
        _requestDone.wait_until(lock, std::min(now + sweepPeriod, end));
    }
}

void BoundedHttpServer::shutWorking_(std::optional<Clock::time_point> untakenSince) {
    for (const auto& [fd, connection] : _working) {
        if (!untakenSince || (connection->download && connection->lastTake.load() < *untakenSince)) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
}

void BoundedHttpServer::letGoAtStop_() {
    std::vector<int> judged;
    for (const auto& [fd, connection] : _reading) {
        const UnsentBytes::Look look = UnsentBytes::look(fd);
        if (look.gone || UnsentBytes::takenSince(look, connection->takeMark)) judged.push_back(fd);
    }
    for (const int fd : judged) {
        for (std::size_t dropped = 0; dropped < kDroppedAtStop;) {
            const ssize_t got = ::recv(fd, _chunk.data(), _chunk.size(), MSG_DONTWAIT);
            if (got <= 0) break;
            dropped += static_cast<std::size_t>(got);
        }
        close_(fd);
    }
}

void BoundedHttpServer::acceptAll_() {
    for (std::size_t newcomers = 0; _accepting && newcomers < newcomersPerTurn; ++newcomers) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        Descriptor socket(
            ::accept4(_listener.get(), reinterpret_cast<sockaddr*>(&address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (socket.get() >= 0) {
            admit_(std::move(socket), ListeningSocket::numericAddress(address, size));
            continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Without a connection to give way, accepting waits for one to close.
            if (makeRoom_()) continue;
            _accepting = false;
            watch_(_listener.get(), false);
            return;
        }
        if (errno != EINTR && errno != ECONNABORTED) return;
    }
}

void BoundedHttpServer::admit_(Descriptor socket, std::string address) {
    if (_connectionCounts.total() >= _limits.connections) {
        // A request that came with a connection accepted before is read before this newcomer is
        // weighed: its client, a browser's retry among them, holds no answer only while nothing of
        // it has come.
        readArrived_();
        // While newcomers keep the serving thread accepting, the connections the workers hand back
        // are weighed too: else the few left to weigh go, a reader among them, or the newcomer does.
        takeReturned_();
    }
    if (_connectionCounts.total() >= _limits.connections && !makeRoom_()) return;
    const int fd = socket.get();
    // An answer goes out as soon as it is written, not after the client's acknowledgement of the last.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_unique<Connection>();
    connection->socket = std::move(socket);
    connection->counted = _connectionCounts.enter(address);
    connection->address = std::move(address);
    connection->lastTake = Clock::now();
    // The window it offers before any answer is what its kernel takes by itself.
    connection->reading.restart(UnsentBytes::look(fd));
    connection->untakenLimit = _limits.headDeadline;
    startDeadline_(*connection, _limits.headDeadline);
    if (!watch_(fd, true)) return;
    _reading.emplace(fd, std::move(connection));
}

void BoundedHttpServer::readArrived_() {
    std::array<epoll_event, 64> events;
    const int ready = ::epoll_wait(_epoll.get(), events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < ready; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (_reading.contains(fd)) receive_(fd);
    }
}

void BoundedHttpServer::startDeadline_(Connection& connection, std::chrono::milliseconds length, bool keepsClock) {
    connection.takeMark = UnsentBytes::mark(connection.socket.get());
    if (!keepsClock) {
        connection.untakenSince = Clock::now();
        connection.clockEdge = connection.takeMark;
    }
    connection.deadline = connection.untakenSince + length;
}

void BoundedHttpServer::receive_(int fd) {
    Connection& connection = *_reading.at(fd);
    // Its next request waits in the socket until its client has read its answers, also when an event
    // of the turn that held it back comes to it after.
    if (connection.phase == Phase::Draining) return;
    // A lingering or ended connection is read only to be dropped, so that its close is not a reset;
    // the others up to the end of the head's limit or of the request, so that a pipelined request
    // stays in the socket.
    const bool dropping = connection.phase == Phase::Lingering || connection.phase == Phase::Ended;
    const std::size_t end =
        connection.phase == Phase::Body ? connection.requestLength : RequestHeadScanner::maxBytes + 1;
    const std::size_t room = dropping ? _chunk.size() : std::min(_chunk.size(), end - connection.received.size());
    ssize_t got = -1;
    do {
        got = ::recv(fd, _chunk.data(), room, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        close_(fd);
        return;
    }
    if (got == 0) {
        // The client sends no more, but may still be reading its answers.
        watch_(fd, false);
        if (connection.phase != Phase::Ended) end_(fd);
        return;
    }
    if (got < 0 || dropping) return;
    connection.received.append(_chunk.data(), static_cast<std::size_t>(got));
    examine_(fd);
}

void BoundedHttpServer::examine_(int fd) {
    Connection& connection = *_reading.at(fd);
    if (connection.phase == Phase::Body) {
        if (connection.received.size() >= connection.requestLength) dispatch_(fd);
        return;
    }
    const RequestHeadScanner::Verdict verdict = connection.head.scan(connection.received);
    if (verdict == RequestHeadScanner::Verdict::Complete) {
        takeHead_(fd);
    } else if (verdict != RequestHeadScanner::Verdict::Incomplete) {
        refuse_(connection, refusalOf(verdict));
    }
}

void BoundedHttpServer::takeHead_(int fd) {
    Connection& connection = *_reading.at(fd);
    const RequestHeadScanner& head = connection.head;
    if (head.contentLength() > _limits.bodyBytes) {
        refuse_(connection, kBodyTooLarge);
        return;
    }
    const bool bodyTaken = head.method() == "POST" && _bodyPaths.contains(head.path());
    if (head.contentLength() > 0 && libraryReadsBody(head.method()) && !bodyTaken) {
        refuse_(connection, kNotFound);
        return;
    }
    // A streamed answer cannot be cut to a range; the library would call the whole of it a part.
    const std::string forLibrary = head.headForLibrary(connection.received, holdOf_(head) != Hold::Streaming);
    connection.received.replace(0, head.headLength(), forLibrary);
    connection.requestLength = forLibrary.size() + head.contentLength();
    if (connection.received.size() >= connection.requestLength) {
        dispatch_(fd);
        return;
    }
    connection.phase = Phase::Body;
    // A body is no take: the untaken clock and its mark go on.
    connection.deadline = Clock::now() + _limits.bodyDeadline;
    connection.received.reserve(connection.requestLength);
    if (head.expectsContinue()) sayContinue_(connection);
}

void BoundedHttpServer::sayContinue_(const Connection& connection) const {
    // HTTP/1.0 knows no interim answers. Onto a socket with nothing unsent these few bytes go whole;
    // else the client, which waits only so long, sends its body without them.
    if (connection.head.version() != "HTTP/1.1") return;
    const int fd = connection.socket.get();
    if (UnsentBytes::of(fd) != 0) return;
    [[maybe_unused]] const ssize_t sent = ::send(fd, kContinue.data(), kContinue.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

BoundedHttpServer::Hold BoundedHttpServer::holdOf_(const RequestHeadScanner& head) const {
    if (head.method() != "GET" && head.method() != "HEAD") return Hold::Briefly;
    const auto found = _getHolds.find(head.path());
    return found == _getHolds.end() ? Hold::Briefly : found->second;
}

void BoundedHttpServer::dispatch_(int fd) {
    const auto found = _reading.find(fd);
    Connection& connection = *found->second;
    const Hold hold = holdOf_(connection.head);
    connection.unsentAtRequest = UnsentBytes::of(fd) > 0;
    RequestAdmission::Verdict verdict;
    {
        // A worker finds the request queued once it may take it.
        const std::lock_guard lock(_mutex);
        verdict = _admission.enqueue(static_cast<RequestAdmission::Id>(fd), connection.address, hold != Hold::Briefly,
                                     Clock::now());
        // A refused download is no download: its refusal is an answer like any other.
        connection.download = verdict == RequestAdmission::Verdict::Queued && hold == Hold::Streaming;
        if (verdict == RequestAdmission::Verdict::Queued) {
            watch_(fd, false);
            connection.phase = Phase::Head;
            _queued.emplace(fd, std::move(found->second));
        }
    }
    if (verdict == RequestAdmission::Verdict::Queued) {
        _reading.erase(found);
        return;
    }
    const bool slowBusy = verdict == RequestAdmission::Verdict::SlowBusy;
    // Its retry finds the slot free.
    if (slowBusy) endPausedDownload_(connection.address);
    refuse_(connection, kBusy, slowBusy ? kRetryLater : kRetrySoon);
}

void BoundedHttpServer::endPausedDownload_(const std::string& refused) {
    const bool ownShare = _admission.countsOf(refused).slow >= _limits.admission.slowPerAddress;
    const auto untakenSince = Clock::now() - _limits.downloadUntaken;
    const std::lock_guard lock(_mutex);
    std::pair<int, Connection*> paused{-1, nullptr};
    for (const auto& [fd, connection] : _working) {
        if (!connection->download || connection->forRoom || (ownShare && connection->address != refused)) continue;
        const Clock::time_point lastTake = connection->lastTake.load();
        if (lastTake <= untakenSince && (paused.second == nullptr || lastTake < paused.second->lastTake.load())) {
            paused = {fd, connection};
        }
    }
    if (paused.second == nullptr) return;
    // As at a stop: its worker's wait ends at once, and the worker lets it go.
    paused.second->forRoom = true;
    UnsentBytes::reset(paused.first);
    ::shutdown(paused.first, SHUT_RDWR);
}

void BoundedHttpServer::refuse_(Connection& connection, const char* statusLine, const char* fields) {
    const std::string answer =
        std::string(statusLine) + "\r\n" + fields + "Content-Length: 0\r\nConnection: close\r\n\r\n";
    // A client that does not take these few bytes at once gets none.
    [[maybe_unused]] const ssize_t sent =
        ::send(connection.socket.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(connection.socket.get(), SHUT_WR);
    // An answer like any other, also after a download or when a download waited too long.
    connection.download = false;
    connection.untakenLimit = _limits.headDeadline;
    connection.phase = Phase::Lingering;
    startDeadline_(connection, _limits.lingerTime);
    connection.received.clear();
    giveBack_(connection.received);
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
        const bool ending = connection->phase == Phase::Ended;
        const UnsentBytes::Look look = UnsentBytes::look(fd);
        connection->unsent = look.unsent;
        const bool drains = !ending && connection->unsent > kUnsentBound;
        judgeAtHold_(*connection, look, drains ? connection->untakenLimit : _limits.headDeadline);
        if (drains) {
            // Unwatched, its next requests stay in the socket meanwhile.
            connection->phase = Phase::Draining;
            _reading.emplace(fd, std::move(connection));
            continue;
        }
        // A client that took nothing for its limit gets no further answer.
        const bool expired = connection->deadline <= Clock::now();
        if (!watch_(fd, true)) continue;
        _reading.emplace(fd, std::move(connection));
        if (ending || expired) {
            end_(fd);
        } else {
            // The next request may have come with the last one.
            examine_(fd);
        }
    }
    keepWithinBudget_();
}

void BoundedHttpServer::judgeAtHold_(Connection& connection, const UnsentBytes::Look& look,
                                     std::chrono::milliseconds length) {
    const auto now = Clock::now();
    const bool tookSinceClock = UnsentBytes::takenSince(look, connection.clockEdge);
    // Asking again is no take: a browser asks only once it has its last answer whole. What its
    // client took while its request waited for a worker counts.
    const bool keepsClock = connection.phase != Phase::Ended && connection.unsentAtRequest && !tookSinceClock;
    // Taking on since its last hand-back, as a client still reading its earlier answers does.
    const bool tookOn = tookSinceClock || connection.lastTake.load() >= connection.heldAt;
    if (!keepsClock) {
        connection.untakenSince = now;
        connection.clockEdge = look.edge;
    }
    connection.deadline = connection.untakenSince + length;
    connection.heldAt = now;
    connection.takeMark = look.edge;
    // A sign holds at any look, also across the worker's writes. The count goes on while its client
    // reads through the hand-back: a download's to its end, as its worker saw, or a client still taking
    // its earlier answers as it asked again. Any other answer's is counted from now.
    const bool readNow = connection.reading.seen(look);
    if (readNow) sawReading_(connection, now);
    const bool readsOn =
        connection.download ? readNow || connection.readAtLastLook : connection.unsentAtRequest && tookOn;
    if (!readsOn) connection.reading.restartAfterSeen(look);
}

void BoundedHttpServer::follow_(Connection& connection, const UnsentBytes::Look& look, bool taken,
                                Clock::time_point now) {
    if (taken) connection.lastTake = now;
    if (connection.reading.seen(look)) sawReading_(connection, now);
}

void BoundedHttpServer::sawReading_(Connection& connection, Clock::time_point at) {
    connection.lastRead = at;
    if (connection.reading.count() >= GiveWay::kReadingAgain) {
        _connectionCounts.sawReading(connection.counted, at);
    } else {
        _connectionCounts.sawReadingOnce(connection.counted, at, connection.heldAt - _limits.headDeadline);
    }
}

void BoundedHttpServer::followDownloads_() {
    const std::lock_guard lock(_mutex);
    for (const auto& [fd, connection] : _working) {
        const Clock::time_point lastRead = connection->lastRead.load();
        if (connection->download && lastRead > connection->workedFrom) {
            _connectionCounts.sawReading(connection->counted, lastRead);
        }
    }
}

void BoundedHttpServer::followHeld_(int fd) {
    Connection& connection = *_reading.at(fd);
    const UnsentBytes::Look look = UnsentBytes::look(fd);
    const bool taken = UnsentBytes::takenSince(look, connection.takeMark);
    connection.unsent = look.unsent;
    const auto now = Clock::now();
    follow_(connection, look, taken, now);
    if (!held_(connection)) {
        // Its deadline stays its next request's.
        if (taken) {
            connection.untakenSince = now;
            connection.takeMark = look.edge;
            connection.clockEdge = look.edge;
        }
    } else if (connection.phase == Phase::Draining && connection.unsent <= kUnsentBound) {
        resume_(fd);
    } else if (connection.phase == Phase::Ended && connection.unsent == 0) {
        close_(fd);
    } else if (taken) {
        startDeadline_(connection, connection.untakenLimit);
    } else if (look.gone || (!connection.download && connection.deadline <= now)) {
        close_(fd);
    }
}

void BoundedHttpServer::resume_(int fd) {
    Connection& connection = *_reading.at(fd);
    connection.phase = Phase::Head;
    // Its next request has waited in the socket: the head's deadline starts now.
    startDeadline_(connection, _limits.headDeadline);
    if (!watch_(fd, true)) {
        close_(fd);
        return;
    }
    examine_(fd);
}

void BoundedHttpServer::sweep_() {
    const auto now = Clock::now();
    std::vector<int> followed;
    std::vector<int> expired;
    for (const auto& [fd, connection] : _reading) {
        if (!held_(*connection) && connection->deadline <= now) {
            expired.push_back(fd);
        } else if (held_(*connection) || beingRead_(*connection)) {
            followed.push_back(fd);
        }
    }
    for (const int fd : followed) followHeld_(fd);
    for (const int fd : expired) end_(fd);
    followDownloads_();
    keepWithinBudget_();
    if (!_accepting) {
        _accepting = true;
        watch_(_listener.get(), true);
    }
    refuseExpired_();
}

void BoundedHttpServer::refuseExpired_() {
    for (const RequestAdmission::Id id : _admission.expire(Clock::now())) {
        ConnectionPtr connection;
        {
            const std::lock_guard lock(_mutex);
            auto queued = _queued.extract(static_cast<int>(id));
            if (queued.empty()) continue;
            connection = std::move(queued.mapped());
        }
        const int fd = connection->socket.get();
        refuse_(*connection, kBusy, kRetrySoon);
        if (!watch_(fd, true)) continue;
        _reading.emplace(fd, std::move(connection));
    }
}

void BoundedHttpServer::giveBack_(std::string& buffer) {
    if (buffer.capacity() <= kLargeBuffer) return;
    buffer.shrink_to_fit();
    _trimmer.want();
}

bool BoundedHttpServer::watch_(int fd, bool watched) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return ::epoll_ctl(_epoll.get(), watched ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, &event) == 0;
}

void BoundedHttpServer::close_(int fd) {
    watch_(fd, false);
    const auto found = _reading.find(fd);
    found->second->received.clear();
    giveBack_(found->second->received);
    _reading.erase(found);
}

void BoundedHttpServer::end_(int fd) {
    Connection& connection = *_reading.at(fd);
    const UnsentBytes::Look look = UnsentBytes::look(fd);
    if (look.unsent == 0) {
        close_(fd);
        return;
    }
    const auto now = Clock::now();
    const bool taken = UnsentBytes::takenSince(look, connection.takeMark);
    // An answer just handed back, or being read, has been held since its hand-back: a reader whose
    // reads come far apart is still one. Any other, a refusal's, is held from now.
    if (connection.phase == Phase::Ended || beingRead_(connection)) {
        follow_(connection, look, taken, now);
    } else {
        if (taken) connection.lastTake = now;
        connection.heldAt = now;
        connection.reading.restart(look);
        connection.reading.answerBegins(look);
    }
    ::shutdown(fd, SHUT_WR);
    connection.phase = Phase::Ended;
    connection.received.clear();
    giveBack_(connection.received);
    startDeadline_(connection, connection.untakenLimit, !taken);
    followHeld_(fd);
    keepWithinBudget_();
}

BoundedHttpServer::Connection::~Connection() {
    const int fd = socket.get();
    if (fd < 0) return;
    if (forRoom) {
        UnsentBytes::reset(fd);
    } else {
        UnsentBytes::resetIfUntaken(fd, takeMark);
    }
}

void BoundedHttpServer::work_() {
    while (std::optional<RequestAdmission::Ticket> ticket = _admission.take()) {
        ConnectionPtr connection;
        {
            const std::lock_guard lock(_mutex);
            auto queued = _queued.extract(static_cast<int>(ticket->id()));
            // A stop has dropped it.
            if (queued.empty()) continue;
            connection = std::move(queued.mapped());
            // A download is untaken from its start.
            if (connection->download) {
                connection->workedFrom = Clock::now();
                connection->lastTake = connection->workedFrom;
            }
            _working.emplace(connection->socket.get(), connection.get());
        }
        bool keep = false;
        try {
            keep = exchange_(*connection);
        } catch (const std::exception&) {
            keep = false;
        }
        // The address's share, and a slow route's slot, are free for its next request.
        ticket.reset();
        bool handedBack = false;
        {
            const std::lock_guard lock(_mutex);
            _working.erase(connection->socket.get());
            // Also at a stop, which lets every connection go once the workers are done.
            handedBack = !connection->forRoom && (keep || connection->phase == Phase::Ended);
            if (handedBack) _returned.push_back(std::move(connection));
            _requestDone.notify_all();
        }
        if (handedBack) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(_wake.get(), &one, sizeof one);
        }
    }
}

bool BoundedHttpServer::exchange_(Connection& connection) {
    const int fd = connection.socket.get();
    const bool last = ++connection.requests >= _limits.requestsPerConnection;
    connection.reading.answerBegins(UnsentBytes::look(fd));
    // A download may be read slowly or paused; it is ended only when its room is needed.
    connection.untakenLimit = connection.download ? _limits.downloadUntaken : _limits.headDeadline;
    const ConnectionStream::Patience patience = connection.download
                                                    ? ConnectionStream::Patience{.lastTake = &connection.lastTake,
                                                                                 .reading = &connection.reading,
                                                                                 .lastRead = &connection.lastRead}
                                                    : ConnectionStream::Patience{.limit = _limits.writeTimeout};
    ConnectionStream stream(fd, std::string_view(connection.received).substr(0, connection.requestLength), patience);
    bool closedByClient = false;
    const bool answered = process_request(stream, last, closedByClient, nullptr) && stream.finish();
    connection.readAtLastLook = stream.readAtLastLook();
    // Whatever of the body the route left unread goes with it: the next request starts after it.
    connection.received.erase(0, connection.requestLength);
    giveBack_(connection.received);
    // The route's own memory, a large body's document, is free again.
    if (connection.requestLength > kLargeBuffer) _trimmer.want();
    const bool keep = answered && !closedByClient && !last;
    // Closed now, what its client has yet to take would be left to the kernel; what a client that
    // reset the connection left is no answer to wait for.
    const UnsentBytes::Look look = UnsentBytes::look(fd);
    if (!keep && !stream.abandoned() && look.unsent > 0 && !look.gone) connection.phase = Phase::Ended;
    return keep;
}

void BoundedHttpServer::markLastAnswer_(const httplib::Request& request, httplib::Response& response) const {
    // The library says so itself for the last request of a connection and when the client asks.
    if (response.has_header("Connection")) return;
    const bool closesByDefault =
        request.version == "HTTP/1.0" && request.get_header_value("Connection") != "Keep-Alive";
    if (!closesByDefault && !stopping()) return;
    response.headers.erase("Keep-Alive");
    response.set_header("Connection", "close");
}
