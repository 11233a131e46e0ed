/*
 * Socket helpers that keep the simulator on loopback addresses, release descriptors and turn errno
 * into exceptions.
 */
#include "kestrovanix/sim/Loopback.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace Kestrovanix::Sim {

sockaddr_in loopbackAddress(const std::string& address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        throw std::invalid_argument("not an IPv4 address: " + address);
    }
    if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127) {
        throw std::invalid_argument("the simulator only uses 127.0.0.0/8, not " + address);
    }
    return sa;
}

std::string addressText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

// Closes the descriptor held so far, so the new one must be a different one.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// Call it before anything else can change errno.
void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace Kestrovanix::Sim
