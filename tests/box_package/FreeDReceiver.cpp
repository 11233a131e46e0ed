// freed_receiver PORT COUNT SECONDS: prints the first COUNT FreeD D1 packets that arrive on
// 127.0.0.1:PORT, one line each ("pan tilt roll x y z zoom focus spare"), and exits 0; exits 1
// when SECONDS pass first. Datagrams that are not FreeD D1 packets are counted on stderr.
#include "kestrovanix/testsupport/FreeDDecoder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: freed_receiver PORT COUNT SECONDS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("freed_receiver: bind");
        return 2;
    }
    int received = 0;
    int foreign = 0;
    while (received < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            std::fprintf(stderr, "freed_receiver: %d of %d packets, %d foreign datagrams\n", received, count, foreign);
            return 1;
        }
        std::array<std::uint8_t, 512> buffer{};
        const ssize_t size = ::recv(fd, buffer.data(), buffer.size(), 0);
        const auto packet =
            KxTest::decodeFreeD(std::span<const std::uint8_t>(buffer.data(), size > 0 ? std::size_t(size) : 0));
        if (!packet) {
            ++foreign;
            continue;
        }
        std::printf("%.4f %.4f %.4f %.3f %.3f %.3f %u %u %u\n", packet->pan, packet->tilt, packet->roll, packet->x,
                    packet->y, packet->z, packet->zoom, packet->focus, packet->spare);
        ++received;
    }
    std::fflush(stdout);
    ::close(fd);
    return 0;
}
