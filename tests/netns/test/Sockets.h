#pragma once
// The sockets the tests of the fixture make, and the bytes they send through them.

#include "kestrovanix/testsupport/Eventually.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>

namespace KxTest {

inline sockaddr_in socketAddress(const std::string& address, int port) {
    sockaddr_in socket{
        .sin_family = AF_INET, .sin_port = htons(static_cast<std::uint16_t>(port)), .sin_addr = {}, .sin_zero = {}};
    ::inet_pton(AF_INET, address.c_str(), &socket.sin_addr);
    return socket;
}

inline std::string addressText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
}

// A socket of the calling thread's network bound to address, on a port of its own.
inline int boundSocket(int type, const std::string& address) {
    const int socket = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const sockaddr_in bound = socketAddress(address, 0);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

inline int portOf(int socket) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// The MTU of the path a connected TCP socket takes.
inline unsigned pathMtuOf(int socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 ? info.tcpi_pmtu : 0;
}

// Whether socket has something to read within the wait limit.
inline bool readable(int socket) {
    pollfd polled{socket, POLLIN, 0};
    return ::poll(&polled, 1, static_cast<int>(std::chrono::milliseconds(waitLimit).count())) == 1;
}

// A TCP listener of the box on 127.0.0.1.
class Listener {
public:
    Listener() : _socket(boundSocket(SOCK_STREAM, "127.0.0.1")) { ::listen(_socket, 128); }
    ~Listener() { ::close(_socket); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return portOf(_socket); }
    // The next connection and its client's address; -1 when none came within the wait limit.
    std::pair<int, std::string> accept() const {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (!readable(_socket)) return {-1, ""};
        const int connection = ::accept4(_socket, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        return {connection, addressText(peer)};
    }

private:
    int _socket;
};

// Bytes that differ with seed and with their place in the stream.
inline std::string streamOf(unsigned seed, std::size_t size) {
    std::minstd_rand random(seed + 1);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

inline bool sendAll(int socket, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t now = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (now <= 0) return false;
        sent += static_cast<std::size_t>(now);
    }
    return true;
}

// What came until the peer closed, or until nothing came within the wait limit.
inline std::string receiveAll(int socket) {
    std::string received;
    char buffer[16384];
    while (readable(socket)) {
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

}  // namespace KxTest
