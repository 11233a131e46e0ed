// How a client's window edge moves on the server's socket while an answer is written to it and after,
// for a client that reads in a given way, and when the front end's sign sees it reading. Run by hand:
// the client may be made in another network namespace, so that its packets to the server can be held
// back by a relay between the two.
//
//   box_frontend_window_probe [--server ADDRESS] [--source ADDRESS] [--client-netns PATH]
//       [--rcvbuf BYTES] [--pace BYTES_PER_SECOND] [--answer BYTES] [--seconds S] [--trace]
//       [--read none|full|after:MS|once:MS|paced:BYTES:MS|pause:BYTES:MS]
//
// It writes the answer as a worker does, looks at the server's socket every 10 ms, and prints what a
// look every 10, 100 and 250 ms would have seen: the signs counted from the answer's hand-back (the
// end of its write) and from its start.

#include "frontend/ReadingSign.h"
#include "frontend/UnsentBytes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kSampling = 10ms;

struct Options {
    std::string server = "127.0.0.1";
    std::string source;
    std::string clientNetns;
    int rcvbuf = 0;
    std::uint32_t pace = 0;
    std::size_t answer = 40 * 1024;
    double seconds = 3;
    bool trace = false;
    std::string read = "none";
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--trace") {
            options.trace = true;
            continue;
        }
        if (i + 1 >= argc) throw std::invalid_argument("no value for " + name);
        const std::string value = argv[++i];
        if (name == "--server") {
            options.server = value;
        } else if (name == "--source") {
            options.source = value;
        } else if (name == "--client-netns") {
            options.clientNetns = value;
        } else if (name == "--rcvbuf") {
            options.rcvbuf = std::stoi(value);
        } else if (name == "--pace") {
            options.pace = static_cast<std::uint32_t>(std::stoul(value));
        } else if (name == "--answer") {
            options.answer = std::stoul(value);
        } else if (name == "--seconds") {
            options.seconds = std::stod(value);
        } else if (name == "--read") {
            options.read = value;
        } else {
            throw std::invalid_argument("unknown option " + name);
        }
    }
    return options;
}

// How the client reads: nothing, at full speed, or a chunk at a time, from when and until when.
struct Reading {
    bool reads = false;
    std::chrono::milliseconds before{0};  // nothing read so long first
    std::size_t chunk = 0;                // 0: as much as has come
    std::chrono::milliseconds every{0};
    std::size_t pauseAfter = 0;  // bytes read at full speed before the pause; 0: no pause
    std::chrono::milliseconds pause{0};
    bool once = false;  // one read of what has come, then none
};

Reading readingOf(const std::string& text) {
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        const std::size_t colon = text.find(':', at);
        parts.push_back(text.substr(at, colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    const auto ms = [](const std::string& part) { return std::chrono::milliseconds(std::stol(part)); };
    if (parts[0] == "none") return {};
    if (parts[0] == "full") return {.reads = true};
    if (parts[0] == "after" && parts.size() == 2) return {.reads = true, .before = ms(parts[1])};
    if (parts[0] == "once" && parts.size() == 2) return {.reads = true, .before = ms(parts[1]), .once = true};
    if (parts[0] == "paced" && parts.size() == 3) {
        return {.reads = true, .chunk = std::stoul(parts[1]), .every = ms(parts[2])};
    }
    if (parts[0] == "pause" && parts.size() == 3) {
        return {.reads = true, .pauseAfter = std::stoul(parts[1]), .pause = ms(parts[2])};
    }
    throw std::invalid_argument("unknown reading " + text);
}

sockaddr_in addressOf(const std::string& text, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) throw std::invalid_argument("address " + text);
    return address;
}

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A socket made in the network namespace at path, or in this thread's own when path is empty.
int socketIn(const std::string& path) {
    if (path.empty()) return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(own >= 0 && other >= 0, "open namespace");
    check(::setns(other, CLONE_NEWNET) == 0, "setns");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(::setns(own, CLONE_NEWNET) == 0, "setns back");
    ::close(own);
    ::close(other);
    return fd;
}

struct Sample {
    double at = 0;  // ms since the write began
    UnsentBytes::Look look;
};

void readAsTold(int client, const Reading& reading, const std::atomic<bool>& done) {
    std::this_thread::sleep_for(reading.before);
    std::vector<char> buffer(256 * 1024);
    std::size_t read = 0;
    bool paused = false;
    while (!done) {
        pollfd polled{client, POLLIN, 0};
        if (::poll(&polled, 1, 20) <= 0) continue;
        const std::size_t room = reading.chunk != 0 ? reading.chunk : buffer.size();
        const ssize_t got = ::recv(client, buffer.data(), room, 0);
        if (got <= 0) return;
        read += static_cast<std::size_t>(got);
        if (reading.once) return;
        if (reading.every.count() > 0) std::this_thread::sleep_for(reading.every);
        if (!paused && reading.pauseAfter != 0 && read >= reading.pauseAfter) {
            paused = true;
            std::this_thread::sleep_for(reading.pause);
        }
    }
}

// What looks every period, counting signs from the first look at or after from, would have seen.
void report(const std::vector<Sample>& samples, double from, const char* counted, int period) {
    const auto every = static_cast<std::size_t>(period / kSampling.count());
    ReadingSign sign;
    // As the front end looks at a connection as it accepts it, before any answer.
    sign.restart(samples.front().look);
    std::vector<double> signs;
    bool started = false;
    for (std::size_t i = 0; i < samples.size(); i += every) {
        if (samples[i].at < from) continue;
        if (!started) {
            started = true;
            sign.restart(samples[i].look);
            continue;
        }
        if (sign.seen(samples[i].look)) signs.push_back(samples[i].at);
    }
    std::printf("  looks every %3d ms from the %s: %zu signs", period, counted, sign.count());
    for (std::size_t i = 0; i < std::min<std::size_t>(signs.size(), 4); ++i) {
        std::printf(" %s%.0f", i ? "" : "at looks of ", signs[i]);
    }
    if (signs.size() > 4) std::printf(" ... %.0f", signs.back());
    std::printf(" ms\n");
}

void summarise(const std::vector<Sample>& samples, double handBack) {
    std::size_t widest = 0;
    std::size_t widestBefore = 0;
    std::uint64_t edgeAtHandBack = 0;
    std::uint64_t ackedAtHandBack = 0;
    double lastRise = -1;
    int rises = 0;
    std::uint64_t last = 0;
    bool shutSeen = false;
    for (const Sample& sample : samples) {
        const UnsentBytes::Look& look = sample.look;
        widest = std::max(widest, look.window);
        if (sample.at < handBack) widestBefore = std::max(widestBefore, look.window);
        if (sample.at >= handBack && edgeAtHandBack == 0) {
            edgeAtHandBack = look.edge;
            ackedAtHandBack = look.edge - look.window;
        }
        if (sample.at >= handBack && last != 0 && look.edge > last) {
            ++rises;
            lastRise = sample.at;
        }
        if (look.window == 0 && look.inFlight == 0 && look.unsent > 0) shutSeen = true;
        last = look.edge;
    }
    const UnsentBytes::Look& end = samples.back().look;
    const std::uint64_t acked = end.edge - end.window;
    // What the front end weighs what a client took of an answer against.
    const std::size_t first = samples.front().look.window;
    std::printf(
        "  hand-back at %.1f ms, edge %llu (acked %llu); at the end: edge %llu, acked %llu, window %zu, "
        "in flight %zu, unsent %zu\n",
        handBack, static_cast<unsigned long long>(edgeAtHandBack), static_cast<unsigned long long>(ackedAtHandBack),
        static_cast<unsigned long long>(end.edge), static_cast<unsigned long long>(acked), end.window, end.inFlight,
        end.unsent);
    std::printf(
        "  widest window %zu (%zu before the hand-back); acked at the end / widest: %.2f, / the window "
        "before the answer: %.2f; window seen shut with all acked: %s\n",
        widest, widestBefore, widest ? static_cast<double>(acked) / static_cast<double>(widest) : 0.0,
        first ? static_cast<double>(acked) / static_cast<double>(first) : 0.0, shutSeen ? "yes" : "no");
    std::printf("  edge rises after the hand-back: %d, the last at %.1f ms\n", rises, lastRise);
    for (const int period : {10, 100, 250}) report(samples, handBack, "hand-back", period);
    report(samples, 0, "write's start", 250);
}

int run(const Options& options) {
    const Reading reading = readingOf(options.read);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = addressOf(options.server, 0);
    socklen_t size = sizeof address;
    check(::bind(listener, reinterpret_cast<sockaddr*>(&address), size) == 0, "bind");
    check(::listen(listener, 1) == 0, "listen");
    check(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0, "getsockname");

    const int client = socketIn(options.clientNetns);
    check(client >= 0, "client socket");
    if (options.rcvbuf > 0) ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &options.rcvbuf, sizeof options.rcvbuf);
    if (!options.source.empty()) {
        const sockaddr_in source = addressOf(options.source, 0);
        check(::bind(client, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0, "bind source");
    }
    check(::connect(client, reinterpret_cast<sockaddr*>(&address), size) == 0, "connect");
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    check(server >= 0, "accept");
    const int on = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (options.pace != 0) {
        check(::setsockopt(server, SOL_SOCKET, SO_MAX_PACING_RATE, &options.pace, sizeof options.pace) == 0, "pace");
    }
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    check(::send(client, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size()), "request");
    char head[64];
    check(::recv(server, head, sizeof head, 0) > 0, "read request");

    std::vector<Sample> samples;
    const auto began = Clock::now();
    const auto since = [&began] { return std::chrono::duration<double, std::milli>(Clock::now() - began).count(); };
    samples.push_back({0, UnsentBytes::look(server)});
    std::atomic<double> handBack{-1};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        const std::string answer(options.answer, '-');
        for (std::size_t sent = 0; sent < answer.size() && !done;) {
            const ssize_t n = ::send(server, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
        handBack = since();
    });
    std::thread reader([&] {
        if (reading.reads) readAsTold(client, reading, done);
    });
    const auto end = began + std::chrono::duration<double>(options.seconds);
    for (auto next = began + kSampling; next < end; next += kSampling) {
        std::this_thread::sleep_until(next);
        samples.push_back({since(), UnsentBytes::look(server)});
    }
    done = true;
    ::shutdown(server, SHUT_RDWR);
    writer.join();
    reader.join();
    if (options.trace) {
        for (const Sample& sample : samples) {
            std::printf("%9.1f edge %10llu acked %10llu window %7zu in-flight %3zu unsent %8zu\n", sample.at,
                        static_cast<unsigned long long>(sample.look.edge),
                        static_cast<unsigned long long>(sample.look.edge - sample.look.window), sample.look.window,
                        sample.look.inFlight, sample.look.unsent);
        }
    }
    std::printf("rcvbuf %d, answer %zu, read %s, pace %u B/s:\n", options.rcvbuf, options.answer, options.read.c_str(),
                options.pace);
    // An answer still being written at the end is a download's: its hand-back is the end.
    summarise(samples, handBack >= 0 ? handBack.load() : samples.back().at);
    ::close(server);
    ::close(client);
    ::close(listener);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "box_frontend_window_probe: %s\n", error.what());
        return 2;
    }
}
