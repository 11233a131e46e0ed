#pragma once
// Both ends of one TCP connection on the loopback: a server's socket and its client's, the client
// with a receive buffer as small as a slow link's, so that what the server writes stays unsent, or
// with the kernel's own buffers.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace KxTest {

class LoopbackPair {
public:
    static constexpr int kKernelBuffers = 0;

    explicit LoopbackPair(int clientReceiveBuffer = 4096) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        if (clientReceiveBuffer != kKernelBuffers) {
            ::setsockopt(_client, SOL_SOCKET, SO_RCVBUF, &clientReceiveBuffer, sizeof clientReceiveBuffer);
        }
        if (::connect(_client, reinterpret_cast<sockaddr*>(&address), size) == 0) {
            _server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        ::close(listener);
    }
    ~LoopbackPair() {
        ::close(_server);
        ::close(_client);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    bool connected() const { return _server >= 0; }
    int server() const { return _server; }
    int client() const { return _client; }
    // The server writes what its send buffer takes now; how much that was.
    std::size_t fillServer() const {
        const std::string block(64 * 1024, 'a');
        std::size_t written = 0;
        ssize_t sent = 0;
        while ((sent = ::send(_server, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0) {
            written += static_cast<std::size_t>(sent);
        }
        return written;
    }

private:
    int _client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int _server = -1;
};

}  // namespace KxTest
