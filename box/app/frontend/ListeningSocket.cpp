/*
 * Opens the listening socket by trying the forms getaddrinfo yields, in order, until one gets
 * through socket, setsockopt, bind and listen, and turns the kernel's address structures back into
 * a port or text.
 */
#include "frontend/ListeningSocket.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <memory>

namespace ListeningSocket {

Descriptor open(const std::string& address, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        // getaddrinfo reports through its return value, so errno is set here for the caller to
        // read.
        errno = EADDRNOTAVAIL;
        return Descriptor();
    }
    // Frees the list on every return below.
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
    // Closing a failed socket may have changed errno; the caller gets the failure of the last form
    // tried.
    errno = failure;
    return Descriptor();
}

int portOf(int socket) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
    // The port is stored in network byte order; any family but AF_INET is read as IPv6.
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

std::string numericAddress(const sockaddr_storage& address, socklen_t size) {
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) !=
        0) {
        return {};
    }
    return host;
}

}  // namespace ListeningSocket
