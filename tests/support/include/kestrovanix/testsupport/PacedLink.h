#pragma once
// A slow link between a server of this process and one of its clients, with no root and no queueing
// discipline: the kernel paces what the server's socket sends, so that a client that reads at full
// speed keeps its window open, as it does behind a slow link. The server's socket is found by its
// peer.

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace KxTest {

// The socket sends at most that many bytes a second.
inline bool pace(int socket, std::uint32_t bytesPerSecond) {
    return ::setsockopt(socket, SOL_SOCKET, SO_MAX_PACING_RATE, &bytesPerSecond, sizeof bytesPerSecond) == 0;
}

// The socket of this process whose peer is the client's socket: the one the server accepted. -1
// while there is none, as before the server has accepted it.
inline int serverSideOf(int client) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&local), &size) != 0) return -1;
    const std::unique_ptr<DIR, int (*)(DIR*)> descriptors(::opendir("/proc/self/fd"), ::closedir);
    if (!descriptors) return -1;
    while (const dirent* entry = ::readdir(descriptors.get())) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        size = sizeof peer;
        if (fd == client || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
        if (peer.sin_family == AF_INET && peer.sin_port == local.sin_port &&
            peer.sin_addr.s_addr == local.sin_addr.s_addr) {
            return fd;
        }
    }
    return -1;
}

}  // namespace KxTest
