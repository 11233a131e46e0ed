// simtracker: runs one simulated tracker until SIGINT or SIGTERM; --help prints the usage.

#include "TrackingMode.h"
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
#include <vector>

using namespace Kestrovanix::Sim;

namespace {

// Printed on standard output for --help, and on standard error after the message of an exception
// that reaches main. The numbers in it repeat constants from elsewhere, such as 48052 for
// TrackerStreamPort and 48101 for AnnouncementPort, so a change there needs the same change here.
const char* const usage = R"(usage:
  simtracker [--address 127.0.0.N] [--port 48052] [--announce-port 48101] [--no-announce]
             [--child] [--quiet] [tracking options]
  simtracker --ffs DIR [--ffs-virtual-addresses] [--no-clock] [--link-faults FILE] [--child] [--quiet]
             [tracking options]

Serves the link on ADDRESS:PORT and announces itself from ADDRESS, or plays a USB tracker on
the FunctionFS instance mounted at DIR. Every message from the host is printed on standard
output unless --quiet. In tracking mode SIGUSR1 pauses the data with the link up (a stalled
tracker) and SIGUSR2 lets it go on from where it stood. With --link-faults, FILE holds faults of
the next link of the USB tracker: it is read and removed the next time the host configures the
device. "late-link-up MS" holds the tracker's link-up back MS milliseconds after the link is
enabled; when the host configures the device again meanwhile, the tracker takes that up as the
host's Connect to its roots comes (or after 10 s), leaving it unanswered. "slow-link-up MS" does
the same and leaves FILE in place, so that its faults hold for every configuration until FILE is
removed. "undeclared-block" sends a block of a data stream that no task declared right after the
zero-length transfer that begins the link, "no-zero-length" begins the link without that
transfer. With "disconnect-when-complete" every node sends Disconnect, children first, once the
host has asked each of them for header compression (which it does as a node completes), and none
binds again on that link.

Tracking options (--track turns the tracking task on):
  --track MOTION      node 0 runs the tracking task in a room of 16 pillars; MOTION is one of
                      static, slow-pan, walking-circle, fast-shake. The room's environment
                      code is printed as "simtracker: environment code CODE".
  --frame-rate HZ     camera frames per second, a divisor of 2000 up to 250 (default 50)
  --pace X            seconds of data per second of wall clock (default 1)
  --occlude A:B       no markers seen from A to B seconds of data after each task start
  --hold-after S      the data pauses S seconds of data after each task start
  --truth FILE        keeps in FILE one line with the truth of the newest step sent:
                      "launch L step S position X Y Z rotation QX QY QZ QW" (metres; the
                      rotation from tracker to world, world +Y up), replaced whole each time
  --truth-log FILE    appends to FILE one line per step sent: "launch L step S time T wall_ns W
                      position X Y Z rotation QX QY QZ QW", T the data time in seconds and W
                      the system clock in nanoseconds once the step was handed to the link
)";

// What parse makes of the command line. A non-empty ffs selects the USB side over the network
// side, and tracking holds a value only when --track was given.
struct Options {
    std::string address = "127.0.0.2";
    uint16_t port = TrackerStreamPort;
    uint16_t announcePort = AnnouncementPort;
    bool announce = true;
    bool child = false;
    bool quiet = false;
    std::string ffs;
    FunctionFsOptions usb;
    std::optional<TrackingMode::Options> tracking;
    bool help = false;
};

// std::stod stops at the first character it can't use, so the length is compared to turn down a
// tail: "1.5x" uses 3 of 4 characters and throws. Text with no number at all throws from std::stod
// itself.
double parseNumber(const std::string& text) {
    size_t used = 0;
    const double value = std::stod(text, &used);
    if (used != text.size()) throw std::invalid_argument("bad number: " + text);
    return value;
}

// Both ends are in seconds of data: "2:5.5" sets hiddenFrom to 2 and hiddenTo to 5.5. Equal ends
// are accepted, "5:2" is not.
void parseOcclusion(const std::string& text, TrackingMode::Options& tracking) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) throw std::invalid_argument("--occlude needs FROM:TO, got " + text);
    tracking.hiddenFrom = parseNumber(text.substr(0, colon));
    tracking.hiddenTo = parseNumber(text.substr(colon + 1));
    if (tracking.hiddenTo < tracking.hiddenFrom) throw std::invalid_argument("--occlude ends before it starts");
}

// The range is tested before the cast, which would otherwise turn 65536 into 0. "-1" is refused
// too, because std::stoul wraps it to a huge value. 0 is let through and asks the listener for an
// ephemeral port.
uint16_t parsePort(const std::string& text) {
    size_t used = 0;
    unsigned long value = std::stoul(text, &used);
    if (used != text.size() || value > 65535) throw std::invalid_argument("bad port: " + text);
    return static_cast<uint16_t>(value);
}

// False for an option that is not one of tracking mode's.
template <class Value>
bool trackingOption(const std::string& arg, Value value, TrackingMode::Options& tracking) {
    // value() consumes an argument, so it is called only inside the branch that matched. An option
    // unknown here leaves the position in argv untouched for the caller's error.
    if (arg == "--frame-rate")
        tracking.frameRate = static_cast<int>(parseNumber(value()));
    else if (arg == "--pace")
        tracking.pace = parseNumber(value());
    else if (arg == "--occlude")
        parseOcclusion(value(), tracking);
    else if (arg == "--hold-after")
        tracking.holdAfter = parseNumber(value());
    else if (arg == "--truth")
        tracking.truthFile = value();
    else if (arg == "--truth-log")
        tracking.truthLog = value();
    else
        return false;
    return true;
}

// Reads the arguments once from left to right, so the last of a repeated option counts. Tracking
// options are gathered in a local of their own and reach the result only at the end, which lets
// them stand before or after --track. Anything wrong is thrown and ends up in main's handler.
Options parse(int argc, char** argv) {
    Options o;
    TrackingMode::Options tracking;
    bool track = false;
    bool trackingOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes i by reference: the step made here skips the value for the loop as well. With
        // "--port 5000" at i = 1 it returns argv[2] and leaves i at 2, and the loop goes on with
        // 3. The next argument is taken as it is, even if it begins with dashes.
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
        else if (arg == "--link-faults")
            o.usb.linkFaultsFile = value();
        else if (arg == "--help")
            o.help = true;
        else if (arg == "--track") {
            // The name is stored as given; nothing in this loop compares it with the motions
            // listed in the usage.
            tracking.motion = value();
            track = true;
        } else if (trackingOption(arg, value, tracking))
            trackingOptions = true;
        else
            throw std::invalid_argument("unknown option " + arg);
    }
    // Only decided after the loop, since "--pace 2 --track static" is valid while "--pace 2" alone
    // is not.
    if (trackingOptions && !track) throw std::invalid_argument("tracking options need --track");
    if (track) {
        // Sees the finished set, with the final value of an option that was given twice.
        TrackingMode::check(tracking);
        o.tracking = tracking;
    }
    return o;
}

// One whole line on standard output; the transport threads print concurrently.
void printLine(const std::string& line) {
    // One mutex for all callers, created on the first call. The flush by std::endl lets a program
    // that reads this output through a pipe see each line at once.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << line << std::endl;
}

// The signal that ended the wait; 0 when the time ran out.
int waitForSignal(std::chrono::milliseconds limit) {
    // The caller must have these signals blocked already, otherwise they'd take their default
    // action instead of waiting here. The set has to stay equal to the one blocked in main.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    // timespec wants whole seconds and a rest below one second in nanoseconds: 5 ms becomes 0 s
    // and 5000000 ns, 1000 ms becomes 1 s and 0 ns.
    const timespec wait{static_cast<time_t>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1000000};
    const int signal = sigtimedwait(&set, nullptr, &wait);
    // sigtimedwait gives -1 both for a timeout and for an interrupted wait; either way the caller
    // sees 0 and simply goes round again.
    return signal > 0 ? signal : 0;
}

}  // namespace

// Builds the tracker, then its link, then tracking mode, and stays in the signal loop until SIGINT
// or SIGTERM. The locals are destroyed in reverse order, so what uses the tracker goes before it.
// Returns 0 after a signal or --help and 2 after an exception.
int main(int argc, char** argv) {
    // Blocked before any thread starts, so that only sigwait sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    // Threads inherit the mask of the thread that creates them, so the ones started below block
    // these signals too. A signal that arrives during start-up stays pending until the first wait.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        const Options o = parse(argc, argv);
        if (o.help) {
            std::cout << usage;
            return 0;
        }
        // Tracking mode brings its own nodes and takes precedence, so --child has no effect beside
        // --track. With neither there is a single node with default settings.
        std::vector<NodeConfig> nodes = o.tracking ? TrackingMode::nodes()
                                        : o.child  ? SimTracker::rootAndChild()
                                                   : std::vector<NodeConfig>{NodeConfig{}};
        SimTracker tracker(std::move(nodes));
        if (!o.quiet) {
            // Set before any link exists, so that the first message of the host is printed as
            // well.
            tracker.log().setObserver([](const HostMessage& m) { printLine("host: " + m.describe()); });
        }
        // Declared after the tracker because they work on a reference to it and must be destroyed
        // first. Either usb or listener gets a value, not both.
        std::optional<FunctionFsTransport> usb;
        std::optional<TcpListener> listener;
        std::optional<UdpAnnouncer> announcer;
        // With a FunctionFS directory the address, port and announcement options are not used.
        if (!o.ffs.empty()) {
            usb.emplace(tracker, o.ffs, o.usb);
            printLine("simtracker: serving FunctionFS " + o.ffs);
        } else {
            // The listener comes first: if it can't be set up, its exception leaves before
            // anything is announced. Its own port is printed rather than o.port, which is still 0
            // when an ephemeral port was asked for.
            listener.emplace(tracker, o.address, o.port);
            if (o.announce) announcer.emplace(o.address, o.announcePort);
            printLine("simtracker: serving " + o.address + ":" + std::to_string(listener->port()));
        }
        // After the link, so that its run ends before the tracker goes.
        std::optional<TrackingMode> tracking;
        if (o.tracking) {
            tracking.emplace(*o.tracking, tracker);
            printLine("simtracker: environment code " + tracking->environmentCode());
        }
        int signal = 0;
        // 0 means that the time ran out. The pause and resume signals are set back to 0 below,
        // which leaves SIGINT and SIGTERM to end the loop.
        while (signal == 0) {
            // Tracking mode paces its data between waits.
            signal = waitForSignal(std::chrono::milliseconds(tracking ? 5 : 1000));
            if (signal == SIGUSR1 || signal == SIGUSR2) {
                if (tracking) signal == SIGUSR1 ? tracking->pause() : tracking->resume();
                printLine(signal == SIGUSR1 ? "simtracker: data paused" : "simtracker: data resumed");
                signal = 0;
            }
            // Runs after every wait, whether it ended by time or by a signal, so pausing and
            // resuming do not cost a turn.
            if (tracking) tracking->advance();
        }
        printLine("simtracker: stopped by signal " + std::to_string(signal));
        return 0;
    } catch (const std::exception& e) {
        // Stack unwinding has already destroyed the tracker and its link here. Bad options and
        // failures while setting up the link both arrive at this point.
        std::cerr << "simtracker: " << e.what() << "\n" << usage;
        return 2;
    }
}
