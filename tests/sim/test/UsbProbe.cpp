// Host-side probe of the simulated tracker inside the USB test lab: talks to the gadget
// through usbfs and checks the leading zero-length packet and the first service messages
// both ways. Prints PASS/FAIL lines; exit status 0 when all passed.
//
//   simtracker_usbprobe [/dev/bus/usb/BBB/DDD]   (default: $USBLAB_tracker0_NODE)

#include "kestrovanix/sim/BlockCodec.h"
#include "kestrovanix/sim/Wire.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

using namespace Kestrovanix::Sim;

namespace {

// Bit 7 of an endpoint address gives the direction, so 0x81 is endpoint 1 towards the host and
// 0x01 is endpoint 1 towards the device.
constexpr unsigned InEndpoint = 0x81;
constexpr unsigned OutEndpoint = 0x01;
constexpr unsigned ClockEndpoint = 0x02;
constexpr unsigned TimeoutMs = 3000;
// Eight different bytes, so the device's log shows the byte order: lowest byte first, 88 to 11.
constexpr uint64_t Session = 0x1122334455667788ull;

int failures = 0;

// Counts a failure and goes on, so one run reports every check it can still reach.
void check(bool ok, const std::string& what, const std::string& detail = {}) {
    std::cout << (ok ? "PASS " : "FAIL ") << what << (detail.empty() ? "" : " - " + detail) << std::endl;
    if (!ok) ++failures;
}

// One bulk transfer; the byte count, or -1.
int bulk(int fd, unsigned endpoint, uint8_t* data, unsigned length) {
    usbdevfs_bulktransfer transfer{};
    transfer.ep = endpoint;
    transfer.len = length;
    // Limits each transfer, so a packet that never comes ends as -1 and doesn't hang the probe.
    transfer.timeout = TimeoutMs;
    transfer.data = data;
    return ::ioctl(fd, USBDEVFS_BULK, &transfer);
}

// Takes the bytes by value because the transfer needs a pointer to non-const data. An empty
// argument makes a zero-length transfer.
int send(int fd, unsigned endpoint, Bytes bytes) {
    return bulk(fd, endpoint, bytes.data(), static_cast<unsigned>(bytes.size()));
}

// Reads device blocks until count blocks were cut or a read fails.
std::vector<std::pair<uint8_t, Bytes>> readBlocks(int fd, size_t count) {
    std::vector<std::pair<uint8_t, Bytes>> blocks;
    // The probe launches no task, so no data stream is ever declared and the cutter gets no size
    // for one.
    BlockCutter cutter([](uint8_t, uint8_t) { return std::nullopt; });
    uint8_t buffer[512];
    while (blocks.size() < count) {
        int n = bulk(fd, InEndpoint, buffer, sizeof buffer);
        // Returns what was cut so far; callers see the shortfall in the number of blocks.
        if (n < 0) break;
        // The payload is copied because the buffer is used again for the next read. One read may
        // complete several blocks, so the result can hold more than count.
        cutter.feed(ByteView(buffer, static_cast<size_t>(n)),
                    [&](const Block& b) { blocks.emplace_back(b.stream, Bytes(b.payload.begin(), b.payload.end())); });
    }
    return blocks;
}

// The device program's log, where the simulator prints what it received.
std::string deviceLog() {
    const char* run = std::getenv("USBLAB_RUN");
    std::ifstream log(std::string(run != nullptr ? run : ".") + "/device-tracker0.log");
    std::stringstream content;
    content << log.rdbuf();
    return content.str();
}

// The device program writes its log in its own time, so the file is read again up to 40 times, 50
// ms apart, about two seconds in all.
bool deviceLogged(const std::string& text) {
    for (int i = 0; i < 40; ++i) {
        if (deviceLog().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const char* env = std::getenv("USBLAB_tracker0_NODE");
    // The argument wins over the environment. With neither, the path is empty and the open below
    // fails.
    const std::string node = argc > 1 ? argv[1] : env != nullptr ? env : "";
    int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    check(fd >= 0, "open " + node);
    if (fd < 0) return 1;
    unsigned interface = 0;
    check(::ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) == 0, "claim interface 0");

    uint8_t buffer[512];
    // Has to be the first read on this endpoint, as the next transfer already carries the Bind.
    check(bulk(fd, InEndpoint, buffer, sizeof buffer) == 0, "device stream starts with a zero-length transfer");
    check(send(fd, OutEndpoint, {}) == 0, "host stream starts with a zero-length transfer");

    auto blocks = readBlocks(fd, 1);
    const Bytes bind = BindData{{5, 2, 0}, 0}.encode();
    check(blocks.size() == 1 && blocks[0].first == ServiceId::Bind && blocks[0].second == bind, "Bind 5.2.0 of node 0",
          blocks.empty() ? "nothing" : hex(blocks[0].second));

    // A block is the node byte, the stream byte and then the payload, here the 8-byte session id.
    Bytes connect{0, ServiceId::Connect};
    const Bytes session = ConnectData{Session}.encode();
    connect.insert(connect.end(), session.begin(), session.end());
    check(send(fd, OutEndpoint, connect) == static_cast<int>(connect.size()), "Connect sent");
    // One ConnectResponse and two SupportedTask blocks, which matches the task count checked
    // below.
    blocks = readBlocks(fd, 3);
    bool answered = blocks.size() == 3 && blocks[0].first == ServiceId::ConnectResponse;
    // Decoding throws on a payload of the wrong size, so it waits until the count and the first
    // stream are right.
    if (answered) {
        auto response = ConnectResponseData::decode(blocks[0].second);
        answered = response.sessionId == Session && response.parentSessionId == NoParent && response.taskCount == 2 &&
                   blocks[1].first == ServiceId::SupportedTask &&
                   TaskId::fromBytes(blocks[1].second) == propertyTaskId();
    }
    check(answered, "ConnectResponse and the supported tasks");

    Bytes clock(16, 0);
    check(send(fd, ClockEndpoint, clock) == 16, "clock message sent");

    // The log is searched only after all messages went out; each text gets its own wait.
    check(deviceLogged("host: zero-length transfer"), "device saw the host's zero-length transfer");
    check(deviceLogged("host: node 0 Connect [88 77 66 55 44 33 22 11]"), "device saw Connect");
    check(deviceLogged("host: clock 00 00"), "device saw the clock message");
    check(deviceLog().find("Sanitizer") == std::string::npos, "no sanitizer report from the device program");
    ::close(fd);
    std::cout << failures << " failed" << std::endl;
    // The exit status is 1 for any number of failures, so a large count can't wrap round to 0.
    return failures == 0 ? 0 : 1;
}
