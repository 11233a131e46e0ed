#pragma once
// A TCP connection to a loopback port that sends the bytes it is given and gathers what comes back,
// for requests an HTTP client would not send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KxTest {

class RawConnection {
public:
    // Check connected() before use. From another loopback address (127.0.0.2, ...) when source is given;
    // with a receive buffer of that many bytes when receiveBuffer is, as a client on a slow link has;
    // sent segments of at most that many bytes when maxSegment is, as a link of a smaller MTU carries.
    explicit RawConnection(int port, const char* source = nullptr, int receiveBuffer = 0, int maxSegment = 0)
        : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receiveBuffer > 0) ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (maxSegment > 0) ::setsockopt(_fd, IPPROTO_TCP, TCP_MAXSEG, &maxSegment, sizeof maxSegment);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        if (source != nullptr) {
            _connected = ::inet_pton(AF_INET, source, &address.sin_addr) == 1 &&
                         ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            if (!_connected) return;
        }
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _connected = _fd >= 0 && ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(_fd); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return _connected; }
    // False when the peer no longer takes them.
    bool send(const std::string& bytes) {
        return ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything received, once the peer has closed, within the bound; nullopt when it has not.
    std::optional<std::string> untilClosed(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (receive() == 0) return _received;
        }
        return std::nullopt;
    }
    // Everything received once text has come, or the bound is up; it looks at least once.
    const std::string& until(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            if (receive() == 0) break;
        } while (_received.find(text) == std::string::npos && std::chrono::steady_clock::now() < end);
        return _received;
    }

protected:
    int fd() const { return _fd; }

private:
    // What a wait of up to 100 ms brought: 0 at the end of the connection, -1 for nothing.
    ssize_t receive() {
        pollfd polled{_fd, POLLIN, 0};
        if (::poll(&polled, 1, 100) <= 0) return -1;
        char buffer[4096];
        const ssize_t got = ::recv(_fd, buffer, sizeof buffer, 0);
        if (got > 0) _received.append(buffer, static_cast<std::size_t>(got));
        return got < 0 ? 0 : got;
    }

    int _fd;
    bool _connected = false;
    std::string _received;
};

// As many loopback addresses as count, 127.0.2.1 on, each a client of its own.
inline std::vector<std::string> loopbackAddresses(std::size_t count) {
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < count; ++i) {
        addresses.push_back("127.0." + std::to_string(2 + i / 250) + "." + std::to_string(1 + i % 250));
    }
    return addresses;
}

// The bodies of the whole answers in what a connection received, in order, by their Content-Length.
inline std::vector<std::string> bodiesIn(const std::string& received) {
    std::vector<std::string> bodies;
    for (std::size_t at = 0; at < received.size();) {
        const std::size_t headEnd = received.find("\r\n\r\n", at);
        const std::size_t field = received.find("Content-Length: ", at);
        if (headEnd == std::string::npos || field == std::string::npos || field > headEnd) break;
        const std::size_t length = std::stoul(received.substr(field + 16));
        if (received.size() < headEnd + 4 + length) break;
        bodies.push_back(received.substr(headEnd + 4, length));
        at = headEnd + 4 + length;
    }
    return bodies;
}

}  // namespace KxTest
