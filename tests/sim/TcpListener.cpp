/*
 * Serves a SimTracker over a loopback TCP socket, one connection at a time. A background thread
 * accepts and then writes the tracker's output, while a second thread per connection feeds
 * received bytes to hostBytes. Each connection is framed by linkUp and linkDown, and both loops
 * poll so that they notice a stop.
 */
#include "kestrovanix/sim/TcpListener.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace Kestrovanix::Sim {

namespace {

constexpr int PollMs = 20;
constexpr size_t BufferSize = 4096;

// Waits for fd to be readable; false when the wait timed out.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Hang-up and socket errors count as readable too, so the following recv reports them.
    return ::poll(&p, 1, PollMs) > 0;
}

bool sendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        // send may take part of the data: 1000 of 4096 bytes leaves 3096 for the next round.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

TcpListener::TcpListener(SimTracker& tracker, const std::string& address, uint16_t port)
    : tracker_(tracker), address_(address) {
    sockaddr_in sa = loopbackAddress(address, port);
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_) throwErrno("socket");
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        throwErrno("bind " + address + ":" + std::to_string(port));
    }
    if (::listen(listener_.get(), 4) != 0) throwErrno("listen");
    // With port 0 the system picks a free port, so the real one is read back.
    socklen_t len = sizeof sa;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last: the loop needs the listening socket, and a throw above leaves no thread to
    // join.
    thread_ = std::thread([this] { acceptLoop_(); });
}

TcpListener::~TcpListener() {
    stop_ = true;
    thread_.join();
}

void TcpListener::acceptLoop_() {
    while (!stop_) {
        if (!readable(listener_.get())) continue;
        Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) continue;
        int one = 1;
        ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve_(std::move(connection));
    }
}

// Reads on a thread of its own, writes here; ends when either side is done.
void TcpListener::serve_(Fd connection) {
    // Must run before the reader starts, or its reset could discard bytes already received.
    tracker_.linkUp();
    std::atomic<bool> alive{true};
    std::thread reader([&] { readLoop_(connection.get(), alive); });
    uint8_t buffer[BufferSize];
    while (!stop_ && alive) {
        auto chunk = tracker_.output().pop(buffer, sizeof buffer, std::chrono::milliseconds(PollMs));
        if (chunk.close || (chunk.size > 0 && !sendAll(connection.get(), buffer, chunk.size))) break;
        if (chunk.size > 0) std::this_thread::sleep_for(tracker_.output().pause());
    }
    alive = false;
    ::shutdown(connection.get(), SHUT_RDWR);
    // The reader uses the local flag and the descriptor, so it has to end before they go; joining
    // first also keeps hostBytes from running after linkDown.
    reader.join();
    tracker_.linkDown();
}

void TcpListener::readLoop_(int fd, std::atomic<bool>& alive) {
    uint8_t buffer[BufferSize];
    while (alive) {
        if (!readable(fd)) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        tracker_.hostBytes(ByteView(buffer, static_cast<size_t>(n)));
    }
    alive = false;
}

}  // namespace Kestrovanix::Sim
