// slowlink [--delay-to-box D] [--delay-from-box D] [--box-address A] [--flood-addresses FIRST/COUNT]...
//          [--mtu N] [--slots N (8192)] [-- COMMAND ARGS...]
// A flood's network namespace behind a link of a set one-way delay, made from the namespace this is
// started in (the box's), as the tests' FloodLink makes it; D as 10ms, 500us, 1s or 0. With a command,
// runs it in the flood's namespace and exits with its status once the link is quiet. Without, prints the path of the
// flood's namespace (for nsenter --net=PATH, or setns) and keeps the link until SIGINT, SIGTERM or the end of its
// parent. Exits 77 where the link cannot be had (no tun device, no namespace), saying why.

#include "kestrovanix/netns/FloodLink.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

constexpr int kUnavailable = 77;
// A benchmark's flood reconnecting thousands of times a second keeps about a thousand packets on the way
// behind 50 ms.
constexpr std::size_t kSlots = 8192;

struct Arguments {
    KxTest::FloodLink::Options link;
    std::vector<char*> command;
};

template <class Number>
Number number(std::string_view text, const char* what) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        throw std::invalid_argument(std::string("not ") + what + ": " + std::string(text));
    }
    return value;
}

std::chrono::microseconds duration(std::string_view text) {
    for (const auto& [unit, micros] : {std::pair{"us", 1.0}, {"ms", 1e3}, {"s", 1e6}}) {
        if (text.ends_with(unit)) {
            const double count = number<double>(text.substr(0, text.size() - std::strlen(unit)), "a duration");
            if (count < 0) break;
            return std::chrono::microseconds(static_cast<long long>(count * micros));
        }
    }
    if (text == "0") return {};
    throw std::invalid_argument("not a duration (10ms, 500us, 1s, 0): " + std::string(text));
}

KxTest::FloodLink::Addresses addresses(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) throw std::invalid_argument("not FIRST/COUNT: " + std::string(text));
    return {std::string(text.substr(0, slash)), number<int>(text.substr(slash + 1), "a count")};
}

Arguments parse(int argc, char** argv) {
    Arguments arguments;
    arguments.link.flood.clear();
    arguments.link.slots = kSlots;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--") {
            arguments.command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (i + 1 == argc) throw std::invalid_argument("no value for " + std::string(option));
        const std::string_view value = argv[++i];
        if (option == "--delay-to-box") {
            arguments.link.toBox = duration(value);
        } else if (option == "--delay-from-box") {
            arguments.link.fromBox = duration(value);
        } else if (option == "--box-address") {
            arguments.link.box = value;
        } else if (option == "--flood-addresses") {
            arguments.link.flood.push_back(addresses(value));
        } else if (option == "--mtu") {
            arguments.link.mtu = number<int>(value, "an MTU");
        } else if (option == "--slots") {
            arguments.link.slots = number<std::size_t>(value, "a count of slots");
        } else {
            throw std::invalid_argument("unknown option " + std::string(option));
        }
    }
    if (arguments.link.flood.empty()) arguments.link.flood = KxTest::FloodLink::Options{}.flood;
    arguments.command.push_back(nullptr);
    return arguments;
}

// The command in the flood's network, with the signals this program waits for unblocked.
pid_t spawnInFlood(const KxTest::FloodLink& link, std::vector<char*>& command) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t child = -1;
    const int error =
        link.inFlood([&] { return ::posix_spawnp(&child, command[0], nullptr, &attributes, command.data(), environ); });
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        std::perror(command[0]);
        return -1;
    }
    return child;
}

// The command's exit status, the signals this program takes passed on to it.
int awaitCommand(pid_t child, const sigset_t& signals) {
    for (;;) {
        int signal = 0;
        sigwait(&signals, &signal);
        if (signal != SIGCHLD) {
            ::kill(child, signal);
            continue;
        }
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) != child) continue;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}

// Until the link has carried nothing for a round trip and a little more: what the command sent last,
// its connections' ends among it, is still held when it exits.
void settle(const KxTest::FloodLink& link, std::chrono::microseconds roundTrip) {
    const auto quiet = roundTrip + std::chrono::milliseconds(100);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto carried = ~0ULL; std::chrono::steady_clock::now() < end;) {
        const auto now = link.handedToBox() + link.handedToFlood();
        if (std::exchange(carried, now) == now) return;
        std::this_thread::sleep_for(quiet);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    try {
        arguments = parse(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "slowlink: %s\n", e.what());
        return 2;
    }
    // Blocked before the relay's thread starts, which keeps them blocked: this thread waits for them.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (arguments.command.size() == 1) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    try {
        const KxTest::FloodLink link(arguments.link);
        if (!link.unavailable().empty()) {
            std::fprintf(stderr, "slowlink: %s\n", link.unavailable().c_str());
            return kUnavailable;
        }
        int status = 0;
        if (arguments.command.size() > 1) {
            const pid_t child = spawnInFlood(link, arguments.command);
            status = child < 0 ? 127 : awaitCommand(child, signals);
            settle(link, arguments.link.toBox + arguments.link.fromBox);
        } else {
            std::printf("/proc/%d/fd/%d\n", ::getpid(), link.floodNetwork());
            std::fflush(stdout);
            sigdelset(&signals, SIGCHLD);
            int signal = 0;
            sigwait(&signals, &signal);
        }
        std::fprintf(
            stderr,
            "slowlink: %llu packets to the box, %llu from it; every slot taken %llu times to the box, %llu "
            "from it\n",
            static_cast<unsigned long long>(link.handedToBox()), static_cast<unsigned long long>(link.handedToFlood()),
            static_cast<unsigned long long>(link.fullToBox()), static_cast<unsigned long long>(link.fullToFlood()));
        return status;
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "slowlink: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "slowlink: %s\n", e.what());
        return 1;
    }
}
