#include "kestrovanix/sim/FunctionFsTransport.h"

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace Kestrovanix::Sim {

namespace {

constexpr uint8_t InAddress = 0x81;
constexpr uint8_t OutAddress = 0x01;
constexpr uint8_t ClockAddress = 0x02;
constexpr size_t EventSize = sizeof(usb_functionfs_event);
constexpr size_t MaxPacket = 1024;
constexpr auto IdlePause = std::chrono::milliseconds(10);
// How long a held-back link-up waits for the host's Connect before the next configuration is taken up.
constexpr auto AnswerLimit = std::chrono::seconds(10);

// Blocking FunctionFS calls end with EINTR when this signal arrives; that is how the
// destructor wakes its threads. The handler does nothing; installed once per process.
constexpr int WakeSignal = SIGUSR1;

void installWakeHandler() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the blocked call must return
        return sigaction(WakeSignal, &action, nullptr) == 0;
    }();
    if (!installed) throwErrno("sigaction");
}

void appendInterface(Bytes& out, uint8_t endpoints) {
    out.insert(out.end(), {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, endpoints, USB_CLASS_VENDOR_SPEC, 0, 0, 1});
}

void appendEndpoint(Bytes& out, uint8_t address, uint16_t packetSize) {
    out.insert(out.end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_BULK});
    putU16(out, packetSize);
    out.push_back(0);
}

Fd openFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) throwErrno("open " + path);
    return fd;
}

void writeAll(int fd, const Bytes& bytes, const std::string& what) {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) throwErrno("write " + what);
}

LinkFaults readFaults(std::istream& file, const std::string& path) {
    LinkFaults faults;
    for (std::string word; file >> word;) {
        if (word == "late-link-up" || word == "slow-link-up") {
            long milliseconds = 0;
            if (!(file >> milliseconds)) throw std::invalid_argument(word + " needs milliseconds in " + path);
            faults.lateLinkUp = std::chrono::milliseconds(milliseconds);
            faults.everyLink = faults.everyLink || word == "slow-link-up";
        } else if (word == "undeclared-block") {
            faults.undeclaredBlock = true;
        } else if (word == "no-zero-length") {
            faults.noZeroLength = true;
        } else if (word == "disconnect-when-complete") {
            faults.disconnectWhenComplete = true;
        } else {
            throw std::invalid_argument("unknown link fault " + word + " in " + path);
        }
    }
    return faults;
}

}  // namespace

LinkFaults LinkFaults::take(const std::string& path) {
    if (path.empty()) return {};
    std::ifstream file(path);
    LinkFaults faults;
    try {
        faults = readFaults(file, path);
    } catch (...) {
        std::filesystem::remove(path);
        throw;
    }
    if (!faults.everyLink) std::filesystem::remove(path);
    return faults;
}

Bytes FunctionFsTransport::descriptors(const FunctionFsOptions& options) {
    const uint8_t endpoints = options.clockEndpoint ? 3 : 2;
    Bytes body;
    for (uint16_t packet : {options.fullSpeedPacket, options.highSpeedPacket}) {
        appendInterface(body, endpoints);
        appendEndpoint(body, InAddress, packet);
        appendEndpoint(body, OutAddress, packet);
        if (options.clockEndpoint) appendEndpoint(body, ClockAddress, packet);
    }
    uint32_t flags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC;
    if (options.virtualAddresses) flags |= FUNCTIONFS_VIRTUAL_ADDR;
    Bytes out;
    putU32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    putU32(out, static_cast<uint32_t>(12 + 8 + body.size()));
    putU32(out, flags);
    putU32(out, 1u + endpoints);  // full-speed descriptor count
    putU32(out, 1u + endpoints);  // high-speed descriptor count
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes FunctionFsTransport::strings(const FunctionFsOptions& options) {
    Bytes body;
    putU16(body, 0x0409);
    body.insert(body.end(), options.interfaceName.begin(), options.interfaceName.end());
    body.push_back(0);
    Bytes out;
    putU32(out, FUNCTIONFS_STRINGS_MAGIC);
    putU32(out, static_cast<uint32_t>(16 + body.size()));
    putU32(out, 1);  // strings per language
    putU32(out, 1);  // languages
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

FunctionFsTransport::FunctionFsTransport(SimTracker& tracker, const std::string& directory, FunctionFsOptions options)
    : tracker_(tracker), options_(std::move(options)) {
    installWakeHandler();
    ep0_ = openFile(directory + "/ep0");
    writeAll(ep0_.get(), descriptors(options_), directory + "/ep0 descriptors");
    writeAll(ep0_.get(), strings(options_), directory + "/ep0 strings");
    // Endpoint files are named by address with virtual addresses, else by position.
    const bool byAddress = options_.virtualAddresses;
    in_ = openFile(directory + (byAddress ? "/ep81" : "/ep1"));
    out_ = openFile(directory + (byAddress ? "/ep01" : "/ep2"));
    if (options_.clockEndpoint) clock_ = openFile(directory + (byAddress ? "/ep02" : "/ep3"));

    start_(&FunctionFsTransport::events_);
    start_(&FunctionFsTransport::write_);
    start_(&FunctionFsTransport::readHost_);
    if (clock_) start_(&FunctionFsTransport::readClock_);
}

FunctionFsTransport::~FunctionFsTransport() {
    stop_ = true;
    enabledChanged_.notify_all();
    for (auto& worker : workers_) {
        while (!worker->done) {
            pthread_kill(worker->thread.native_handle(), WakeSignal);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        worker->thread.join();
    }
    std::lock_guard lock(mutex_);
    if (enabled_) tracker_.linkDown();
}

void FunctionFsTransport::start_(void (FunctionFsTransport::*body)()) {
    auto worker = std::make_unique<Worker>();
    Worker& w = *worker;
    w.thread = std::thread([this, body, &w] {
        (this->*body)();
        w.done = true;
    });
    workers_.push_back(std::move(worker));
}

void FunctionFsTransport::events_() {
    uint8_t buffer[EventSize * 4];
    while (!stop_) {
        ssize_t n = ::read(ep0_.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(IdlePause);
            continue;
        }
        for (size_t at = 0; at + EventSize <= static_cast<size_t>(n); at += EventSize) onEvent_(buffer + at);
    }
}

void FunctionFsTransport::onEvent_(const uint8_t* event) {
    usb_functionfs_event e{};
    std::memcpy(&e, event, sizeof e);
    switch (e.type) {
        case FUNCTIONFS_ENABLE:
            return enable_();
        case FUNCTIONFS_DISABLE:
        case FUNCTIONFS_UNBIND: {
            std::lock_guard lock(mutex_);
            zeroLengthPending_ = false;
            undeclaredBlockPending_ = false;
            if (std::exchange(enabled_, false)) tracker_.linkDown();
            return;
        }
        case FUNCTIONFS_SETUP:
            // No control requests of our own: stall them (a read stalls an IN request, a write an OUT one).
            if (e.u.setup.bRequestType & USB_DIR_IN) {
                [[maybe_unused]] ssize_t r = ::read(ep0_.get(), nullptr, 0);
            } else {
                [[maybe_unused]] ssize_t r = ::write(ep0_.get(), nullptr, 0);
            }
            return;
        default:
            return;
    }
}

void FunctionFsTransport::enable_() {
    LinkFaults faults;
    try {
        faults = LinkFaults::take(options_.linkFaultsFile);
    } catch (const std::exception& e) {
        std::cerr << "simtracker: " << e.what() << ": the link goes without faults\n";
    }
    bool reconfigured = false;
    {
        // The writer sees the new link whole or not at all: its zero-length transfer, then
        // only what its link-up queued, never bytes still queued from the link before.
        std::lock_guard lock(mutex_);
        enabled_ = true;
        zeroLengthPending_ = !faults.noZeroLength;
        undeclaredBlockPending_ = faults.undeclaredBlock;
        std::this_thread::sleep_for(faults.lateLinkUp);
        // The host configured the device again while the link-up was held back. A tracker busy
        // with its start takes that up once the host has taken its Bind, and leaves the host's
        // Connect unanswered: the host sees a second start, whole, under a node it already has.
        reconfigured = faults.lateLinkUp.count() > 0 && eventWaits_();
        tracker_.linkUp();
        if (reconfigured) tracker_.leaveRootsUnanswered();
        if (faults.disconnectWhenComplete) tracker_.leaveOnceComplete();
    }
    enabledChanged_.notify_all();
    if (reconfigured) tracker_.awaitRootsConnected(AnswerLimit);
}

bool FunctionFsTransport::eventWaits_() const {
    pollfd ep0{ep0_.get(), POLLIN, 0};
    return ::poll(&ep0, 1, 0) > 0 && (ep0.revents & POLLIN) != 0;
}

void FunctionFsTransport::write_() {
    Bytes buffer(options_.highSpeedPacket);
    while (!stop_) {
        bool zeroLength = false;
        bool undeclaredBlock = false;
        OutputQueue::Chunk chunk;
        {
            std::unique_lock lock(mutex_);
            enabledChanged_.wait_for(lock, std::chrono::milliseconds(50), [&] { return enabled_ || stop_; });
            if (!enabled_) continue;
            zeroLength = std::exchange(zeroLengthPending_, false);
            if (zeroLength) {
                undeclaredBlock = std::exchange(undeclaredBlockPending_, false);
            } else {
                // Taken under the lock, so that it belongs to the link the writer saw enabled.
                // A device cannot hang up a USB link; a close request only ends the pending output.
                chunk = tracker_.output().pop(buffer.data(), buffer.size(), std::chrono::milliseconds(20));
            }
        }
        if (zeroLength) {
            [[maybe_unused]] ssize_t r = ::write(in_.get(), buffer.data(), 0);
            if (undeclaredBlock) {
                // Node 0, the last data stream a task may declare, which none of ours does.
                const Bytes block{0, FirstDataStream + StreamPositions - 1, 0, 0, 0, 0};
                r = ::write(in_.get(), block.data(), block.size());
            }
            continue;
        }
        if (chunk.size == 0) continue;
        // A failed write (host gone, endpoint disabled) loses the chunk, as a reset would.
        [[maybe_unused]] ssize_t r = ::write(in_.get(), buffer.data(), chunk.size);
        std::this_thread::sleep_for(tracker_.output().pause());
    }
}

void FunctionFsTransport::readHost_() {
    readLoop_(out_.get(), [this](ByteView bytes) {
        if (bytes.empty()) {
            tracker_.hostZeroLength();
        } else {
            tracker_.hostBytes(bytes);
        }
    });
}

void FunctionFsTransport::readClock_() {
    readLoop_(clock_.get(), [this](ByteView bytes) { tracker_.hostClock(bytes); });
}

// Reads one packet at a time: a longer read would wait for a short packet that a host
// writing exactly one full packet never sends.
void FunctionFsTransport::readLoop_(int fd, const std::function<void(ByteView)>& deliver) {
    Bytes buffer(MaxPacket);
    while (!stop_) {
        usb_endpoint_descriptor endpoint{};
        if (::ioctl(fd, FUNCTIONFS_ENDPOINT_DESC, &endpoint) != 0) {
            std::this_thread::sleep_for(IdlePause);  // not enabled yet, or disabled
            continue;
        }
        const size_t packet = std::clamp<size_t>(__le16_to_cpu(endpoint.wMaxPacketSize) & 0x7FF, 8, MaxPacket);
        ssize_t n = ::read(fd, buffer.data(), packet);
        if (n >= 0) {
            deliver(ByteView(buffer.data(), static_cast<size_t>(n)));
        } else if (errno != EINTR) {
            std::this_thread::sleep_for(IdlePause);
        }
    }
}

}  // namespace Kestrovanix::Sim
