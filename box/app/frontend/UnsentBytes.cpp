/*
 * Reads a TCP socket's send state from the Linux kernel and judges from it whether the client took
 * anything since a mark. A caller gets the mark first, waits, then hands it to takenSince() or
 * resetIfUntaken().
 */
#include "frontend/UnsentBytes.h"

// The kernel's own tcp_info: the C library's lacks the counts of bytes.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace UnsentBytes {
namespace {

// The state of a connection whose client reset it or that the kernel gave up on.
constexpr std::uint8_t kClosed = 7;

std::size_t query(int socket, unsigned long request) {
    int bytes = 0;
    if (::ioctl(socket, request, &bytes) != 0 || bytes < 0) return 0;
    return static_cast<std::size_t>(bytes);
}

bool infoOf(int socket, tcp_info& info) {
    socklen_t size = sizeof info;
    return ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0;
}

// With 5000 bytes acknowledged and a window of 1000 the edge is 6000. Acknowledging 1000 more
// while the window falls to 0 leaves it at 6000, so merely filling the client's buffer is no take.
std::uint64_t edgeOf(const tcp_info& info) {
    return info.tcpi_bytes_acked + info.tcpi_snd_wnd;
}

}  // namespace

std::size_t of(int socket) {
    return query(socket, SIOCOUTQ);
}

Look look(int socket) {
    tcp_info info{};
    const bool known = infoOf(socket, info);
    Look look{.unsent = of(socket)};
    if (known) {
        look.edge = edgeOf(info);
        look.window = info.tcpi_snd_wnd;
        look.inFlight = info.tcpi_unacked;
        look.gone = info.tcpi_state == kClosed;
    }
    return look;
}

// When the query fails the mark is 0, which any later edge above 0 passes as a take.
std::uint64_t mark(int socket) {
    tcp_info info{};
    return infoOf(socket, info) ? edgeOf(info) : 0;
}

bool takenSince(int socket, std::uint64_t mark) {
    return takenSince(look(socket), mark);
}

bool takenSince(const Look& look, std::uint64_t mark) {
    return look.unsent == 0 || look.edge > mark;
}

void reset(int socket) {
    const linger immediately{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
}

bool resetIfUntaken(int socket, std::uint64_t mark) {
    if (takenSince(socket, mark)) return false;
    reset(socket);
    return true;
}

}  // namespace UnsentBytes
