#include "frontend/UnsentBytes.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace UnsentBytes {
namespace {

std::size_t query(int socket, unsigned long request) {
    int bytes = 0;
    if (::ioctl(socket, request, &bytes) != 0 || bytes < 0) return 0;
    return static_cast<std::size_t>(bytes);
}

}  // namespace

std::size_t of(int socket) {
    return query(socket, SIOCOUTQ);
}

std::size_t mark(int socket) {
    const std::size_t notSent = query(socket, SIOCOUTQNSD);
    return notSent != 0 ? notSent : of(socket);
}

bool takenSince(int socket, std::size_t mark) {
    return takenSince(of(socket), mark);
}

bool takenSince(std::size_t unsent, std::size_t mark) {
    return unsent == 0 || unsent < mark;
}

bool clientGone(int socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE;
}

void reset(int socket) {
    const linger immediately{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
}

bool resetIfUntaken(int socket, std::size_t mark) {
    if (takenSince(socket, mark)) return false;
    reset(socket);
    return true;
}

}  // namespace UnsentBytes
