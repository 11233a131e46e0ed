// simtracker: runs one simulated tracker until SIGINT or SIGTERM.
//
//   simtracker [--address 127.0.0.N] [--port 48052] [--announce-port 48101] [--no-announce]
//              [--child] [--quiet]
//   simtracker --ffs DIR [--ffs-virtual-addresses] [--no-clock] [--child] [--quiet]
//
// It serves the link on ADDRESS:PORT and announces itself from ADDRESS, or plays a USB
// tracker on the FunctionFS instance mounted at DIR. Every message from the host is
// printed on standard output unless --quiet.

#include "kestrovanix/sim/FunctionFsTransport.h"
#include "kestrovanix/sim/SimTracker.h"
#include "kestrovanix/sim/TcpListener.h"
#include "kestrovanix/sim/UdpAnnouncer.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

using namespace Kestrovanix::Sim;

namespace {

struct Options {
    std::string address = "127.0.0.2";
    uint16_t port = TrackerStreamPort;
    uint16_t announcePort = AnnouncementPort;
    bool announce = true;
    bool child = false;
    bool quiet = false;
    std::string ffs;
    FunctionFsOptions usb;
};

uint16_t parsePort(const std::string& text) {
    size_t used = 0;
    unsigned long value = std::stoul(text, &used);
    if (used != text.size() || value > 65535) throw std::invalid_argument("bad port: " + text);
    return static_cast<uint16_t>(value);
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
        else if (arg == "--announce-port")
            o.announcePort = parsePort(value());
        else if (arg == "--no-announce")
            o.announce = false;
        else if (arg == "--child")
            o.child = true;
        else if (arg == "--quiet")
            o.quiet = true;
        else if (arg == "--ffs")
            o.ffs = value();
        else if (arg == "--ffs-virtual-addresses")
            o.usb.virtualAddresses = true;
        else if (arg == "--no-clock")
            o.usb.clockEndpoint = false;
        else
            throw std::invalid_argument("unknown option " + arg);
    }
    return o;
}

// One whole line on standard output; the transport threads print concurrently.
void printLine(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << line << std::endl;
}

int waitForSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int signal = 0;
    sigwait(&set, &signal);
    return signal;
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so that only sigwait sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        const Options o = parse(argc, argv);
        std::vector<NodeConfig> nodes = o.child ? SimTracker::rootAndChild() : std::vector<NodeConfig>{NodeConfig{}};
        SimTracker tracker(std::move(nodes));
        if (!o.quiet) {
            tracker.log().setObserver([](const HostMessage& m) { printLine("host: " + m.describe()); });
        }
        std::optional<FunctionFsTransport> usb;
        std::optional<TcpListener> listener;
        std::optional<UdpAnnouncer> announcer;
        if (!o.ffs.empty()) {
            usb.emplace(tracker, o.ffs, o.usb);
            printLine("simtracker: serving FunctionFS " + o.ffs);
        } else {
            listener.emplace(tracker, o.address, o.port);
            if (o.announce) announcer.emplace(o.address, o.announcePort);
            printLine("simtracker: serving " + o.address + ":" + std::to_string(listener->port()));
        }
        const int signal = waitForSignal();
        printLine("simtracker: stopped by signal " + std::to_string(signal));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "simtracker: " << e.what() << std::endl;
        return 2;
    }
}
