// Runs inside the USB lab VM (see tests/usb/run_lab.sh) with the simulated tracker as the
// device program of the gadget tracker0. The tests share one boot and one link and run in
// order; the last one unplugs the tracker.
#include "FakeBlender.h"
#include "RecordingSniffer.h"

#include <kestrovanix/devicenetwork/UsbDeviceFilter.h>
#include <kestrovanix/devicenetwork/transport/HostUsbTransmitter.h>
#include <kestrovanix/sim/Wire.h>
#include <kestrovanix/testsupport/Eventually.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Kestrovanix::DeviceNetwork;
using namespace Kestrovanix::DeviceNetwork::Test;
namespace Sim = Kestrovanix::Sim;

namespace {

using Clock = std::chrono::system_clock;

constexpr auto ClockPeriod = std::chrono::milliseconds(50);
constexpr uint64_t Session = 0x1122334455667788ull;

std::string environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? value : "";
}

using KxTest::eventually;

// The simulated tracker's output: one "host: ..." line for everything the host sent.
std::vector<std::string> deviceLog(const std::string& prefix) {
    std::ifstream log(environment("USBLAB_RUN") + "/device-tracker0.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
}

// The 16 bytes of a logged clock message ("host: clock 00 11 ...").
std::vector<uint8_t> clockBytes(const std::string& hex) {
    std::vector<uint8_t> bytes;
    std::istringstream in(hex);
    for (unsigned byte = 0; in >> std::hex >> byte;) bytes.push_back(static_cast<uint8_t>(byte));
    return bytes;
}

uint64_t little(const std::vector<uint8_t>& bytes, size_t offset, size_t size) {
    uint64_t value = 0;
    for (size_t i = size; i-- > 0;) value = value << 8 | bytes.at(offset + i);
    return value;
}

int64_t nanoseconds(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::string text(const Sim::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// What the host sent on OUT endpoint 1, in the order the tracker got it.
std::vector<std::string> hostStream() {
    std::vector<std::string> lines;
    for (std::string& line : deviceLog("host: ")) {
        if (line != "link up" && line != "link down" && line.rfind("clock ", 0) != 0) lines.push_back(std::move(line));
    }
    return lines;
}

// One link to the gadget for the whole run; the sniffer sees it from construction on.
struct Link {
    explicit Link(std::atomic<int>& failures)
        : device(std::make_shared<KestrovanixUsbLibrary::UsbDevice>(environment("USBLAB_tracker0_SYSFS") + "/")),
          transmitter(blender, device) {
        // Counted after the reset, so a test that sees the failure also sees the reset.
        transmitter.start([&failures](Transmitter::ResetAction reset) {
            reset();
            ++failures;
        });
    }

    SnifferScope sniffer;
    FakeBlender blender;
    Clock::time_point started = Clock::now();
    std::shared_ptr<KestrovanixUsbLibrary::UsbDevice> device;
    HostUsbTransmitter transmitter;
};

class UsbTransmitterLab : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (environment("USBLAB_RUN").empty()) return;
        try {
            _link = std::make_unique<Link>(_failures);
        } catch (const std::exception& error) {
            _linkError = error.what();
        }
    }
    static void TearDownTestSuite() { release(); }
    void SetUp() override {
        if (environment("USBLAB_RUN").empty()) GTEST_SKIP() << "runs only inside the USB lab";
        ASSERT_TRUE(_link) << "no link to tracker0: " << _linkError;
    }

    static Link& link() { return *_link; }
    static int failures() { return _failures; }
    static size_t transmittedBytes() {
        size_t sent = 0;
        for (const RecordingSniffer::Event& event : link().sniffer->events("transmit")) sent += event.bytes.size();
        return sent;
    }
    // Ends the link: its threads are joined when this returns.
    static void release() { _link.reset(); }

private:
    static inline std::unique_ptr<Link> _link;
    static inline std::string _linkError = "unplugged";
    static inline std::atomic<int> _failures{0};
};

TEST_F(UsbTransmitterLab, BothDirectionsBeginWithAZeroLengthTransfer) {
    EXPECT_EQ(link().device->getVid(), static_cast<uint16_t>(Constants::TrackerVendorId));
    ASSERT_TRUE(eventually([] { return !link().sniffer->events("receive").empty(); }));
    EXPECT_EQ(link().sniffer->events("receive").front().bytes, "") << "the first chunk taken is the leading ZLP";
    ASSERT_TRUE(eventually([] { return !link().sniffer->events("transmit").empty(); }));
    EXPECT_EQ(link().sniffer->events("transmit").front().bytes, "");
    ASSERT_TRUE(eventually([] { return !hostStream().empty(); }));
    EXPECT_EQ(hostStream().front(), "zero-length transfer");
    EXPECT_EQ(link().sniffer->events("connect").at(0).bytes, link().transmitter.getPath());
}

TEST_F(UsbTransmitterLab, BlocksFlowBothWays) {
    FakeBlender& blender = link().blender;
    ASSERT_TRUE(blender.waitForBlocks(1, std::chrono::seconds(15)));
    EXPECT_EQ(blender.blocks().front(), (Block{0, Sim::ServiceId::Bind, text(Sim::BindData{}.encode())}));

    // Connect, then enough feature requests (an unknown feature: ignored) to fill several
    // packets and cut a block at a packet boundary.
    std::string outgoing{0, static_cast<char>(Sim::ServiceId::Connect)};
    outgoing += text(Sim::ConnectData{Session}.encode());
    constexpr size_t FeatureRequests = 400;
    for (size_t i = 0; i < FeatureRequests; ++i) outgoing += std::string{0, Sim::ServiceId::FeatureRequest, 1};
    blender.send(outgoing, link().transmitter);

    ASSERT_TRUE(blender.waitForBlocks(4, std::chrono::seconds(15)));
    const std::vector<Block> blocks = blender.blocks();
    EXPECT_EQ(blocks[1].stream, Sim::ServiceId::ConnectResponse);
    const auto response = Sim::ConnectResponseData::decode(
        Sim::ByteView(reinterpret_cast<const uint8_t*>(blocks[1].payload.data()), blocks[1].payload.size()));
    EXPECT_EQ(response.sessionId, Session);
    EXPECT_EQ(blocks[2].stream, Sim::ServiceId::SupportedTask);
    EXPECT_EQ(blocks[3].stream, Sim::ServiceId::SupportedTask);

    ASSERT_TRUE(eventually([] { return deviceLog("host: node 0 FeatureRequest [01]").size() == FeatureRequests; }));
    EXPECT_EQ(deviceLog("host: node 0 Connect [88 77 66 55 44 33 22 11]").size(), 1u);
    EXPECT_TRUE(deviceLog("host: protocol error").empty());
    // The sniffer hears of a write once it has completed, a little after the tracker got it.
    EXPECT_TRUE(eventually([&] { return transmittedBytes() == outgoing.size(); }));
    for (const RecordingSniffer::Event& event : link().sniffer->events("transmit")) {
        EXPECT_LE(event.bytes.size(), 512u) << "one packet of the high-speed OUT endpoint at most";
    }
}

TEST_F(UsbTransmitterLab, ClockMessagesArriveOnOutEndpointTwo) {
    const auto counted = [] { return deviceLog("host: clock ").size(); };
    const size_t before = counted();
    const auto from = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return counted() >= before + 10; }));
    const size_t arrived = counted() - before;
    const auto elapsed = std::chrono::steady_clock::now() - from;
    // Never more often than the period (the sleep sits between messages); no bound on slowness.
    EXPECT_LE(arrived, static_cast<size_t>(elapsed / ClockPeriod) + 2);

    const std::vector<std::string> messages = deviceLog("host: clock ");
    int64_t previousTime = nanoseconds(link().started);
    size_t roundTrips = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::vector<uint8_t> bytes = clockBytes(messages[i]);
        ASSERT_EQ(bytes.size(), 16u) << messages[i];
        if (little(bytes, 0, 4) != 0) ++roundTrips;
        EXPECT_EQ(little(bytes, 4, 4), 0u);
        const auto hostTime = static_cast<int64_t>(little(bytes, 8, 8));
        EXPECT_GE(hostTime, previousTime) << "message " << i;
        previousTime = hostTime;
    }
    EXPECT_LE(previousTime, nanoseconds(Clock::now()));
    EXPECT_EQ(little(clockBytes(messages.front()), 0, 4), 0u) << "the first message reports no round trip";
    EXPECT_GT(roundTrips, 0u);
    const auto bound = link().transmitter.clockBound();
    ASSERT_TRUE(bound.has_value());
    EXPECT_LT(*bound, 1000.0f) << "the first round trip becomes the bound";
}

TEST_F(UsbTransmitterLab, UnplugCallsTheFailureCallbackOnce) {
    ASSERT_EQ(failures(), 0);
    ASSERT_EQ(std::system((environment("USBLAB_GADGET") + " unplug tracker0").c_str()), 0);
    ASSERT_TRUE(eventually([] { return failures() > 0 && !link().transmitter.isReadRunning(); }));
    EXPECT_EQ(link().blender.resets(), 1);

    // The write side fails too, on its next packet; the link was reported once.
    link().blender.send(std::string{0, Sim::ServiceId::FeatureRequest, 1}, link().transmitter);
    EXPECT_TRUE(eventually([] { return !link().transmitter.isWriteRunning(); }));
    release();
    EXPECT_EQ(failures(), 1);
}

}  // namespace
