// freed-receiver: prints one line per FreeD D1 datagram received, until SIGINT or SIGTERM, then
// a summary.
//
//   freed-receiver [--address 127.0.0.1] [--port 40000] [--quiet]
//
// A line: camera id, pan, tilt and roll in degrees, X, Y and Z in millimetres, zoom, focus and
// iris. The summary counts the packets, those with a pose (not all six fields zero), their
// rate between the first and the last, and the datagrams that failed the checksum or were no
// D1 packet. The exit code is 0 when a packet with a pose arrived, 1 when none did, 2 on an
// error.

#include <kestrovanix/testsupport/FreeDDecoder.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 40000;
    bool quiet = false;
};

std::uint16_t parsePort(const std::string& text) {
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used);
    if (used != text.size() || value > 65535) throw std::invalid_argument("bad port: " + text);
    return static_cast<std::uint16_t>(value);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--address")
            o.address = value();
        else if (arg == "--port")
            o.port = parsePort(value());
        else if (arg == "--quiet")
            o.quiet = true;
        else
            throw std::invalid_argument("unknown option " + arg);
    }
    return o;
}

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
    stopRequested = 1;
}

int openSocket(const Options& o) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(o.port);
    if (::inet_pton(AF_INET, o.address.c_str(), &address.sin_addr) != 1) {
        throw std::invalid_argument("bad address: " + o.address);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const std::string reason = std::strerror(errno);
        throw std::runtime_error("cannot receive on " + o.address + ":" + std::to_string(o.port) + ": " + reason);
    }
    return fd;
}

struct Summary {
    long packets = 0;
    long withPose = 0;
    long failures = 0;
    Clock::time_point first, last;

    void print() const {
        const double seconds = std::chrono::duration<double>(last - first).count();
        const double rate = packets > 1 && seconds > 0 ? static_cast<double>(packets - 1) / seconds : 0.0;
        std::printf("freed-receiver: %ld packets, %ld with a pose, %.1f Hz, %ld checksum failures\n", packets, withPose,
                    rate, failures);
    }
};

bool hasPose(const KxTest::FreeDPacket& p) {
    return p.pan != 0 || p.tilt != 0 || p.roll != 0 || p.x != 0 || p.y != 0 || p.z != 0;
}

void printPacket(const KxTest::FreeDPacket& p) {
    // The iris travels in the two spare bytes.
    std::printf("camera %u pan %.3f tilt %.3f roll %.3f x %.1f y %.1f z %.1f zoom %u focus %u iris %u\n", p.cameraId,
                p.pan, p.tilt, p.roll, p.x, p.y, p.z, p.zoom, p.focus, static_cast<unsigned>(p.spare));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse(argc, argv);
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        const int fd = openSocket(o);
        std::printf("freed-receiver: listening on %s:%u\n", o.address.c_str(), o.port);
        std::fflush(stdout);
        Summary summary;
        std::uint8_t buffer[512];
        while (stopRequested == 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0) continue;
            const auto packet = KxTest::decodeFreeD({buffer, static_cast<std::size_t>(n)});
            if (!packet) {
                ++summary.failures;
                std::printf("bad datagram of %zd bytes\n", n);
                continue;
            }
            summary.last = Clock::now();
            if (summary.packets++ == 0) summary.first = summary.last;
            if (hasPose(*packet)) ++summary.withPose;
            if (!o.quiet) printPacket(*packet);
            // A reader of a pipe sees each packet as it comes.
            std::fflush(stdout);
        }
        ::close(fd);
        summary.print();
        return summary.withPose > 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "freed-receiver: %s\n", e.what());
        return 2;
    }
}
