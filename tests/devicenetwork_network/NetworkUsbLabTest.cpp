// Runs inside the USB test lab (see usblab_network_test.sh): the simulated tracker plays a
// USB gadget with the tracker's vendor id, in tracking mode, and the cable is pulled and
// plugged again.

#include "SimTrackerLink.h"

#include <kestrovanix/sim/PropertyStore.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

using namespace DeviceNetworkTest;
namespace Sim = Kestrovanix::Sim;

namespace {

constexpr int Cycles = 20;

bool inLab() {
    return std::getenv("USBLAB_GADGET") != nullptr;
}

bool gadget(const std::string& arguments) {
    const std::string command = std::string(std::getenv("USBLAB_GADGET")) + " " + arguments;
    return std::system(command.c_str()) == 0;
}

// The simulated tracker's faults for its next link, which takes the file.
class LinkFaults {
public:
    explicit LinkFaults(const std::string& words) : _path(std::getenv("KX_LINK_FAULTS")) {
        std::ofstream(_path) << words << "\n";
    }
    ~LinkFaults() { std::filesystem::remove(_path); }

private:
    const std::string _path;
};

// The tracker's root runs the tracking task, and its data comes in.
bool trackingAnswers(const INetwork& network, NodeHandle root) {
    ISynchronousConnection tracking;
    network.nodeStartTask2(root, interfaceId(Sim::trackingTaskId()), tracking);
    if (!tracking) return false;
    std::vector<Interop::Packet> packets;
    tracking.getPackets(packets);
    return !packets.empty();
}

TEST(NetworkUsbLabTest, TrackerOnUsbComesAndGoesWithTheCable) {
    if (!inLab()) GTEST_SKIP() << "not inside the USB lab";
    ILibrary library = loadLibrary();
    INetwork network;
    library.createNetwork(usbFilter(library, Constants::AllUsbDevices), network);
    ASSERT_TRUE(network);

    auto nodes = waitForNodes(network, 2);
    ASSERT_EQ(nodes.size(), 2u);
    std::vector<uint8_t> calibration;
    network.nodeGetBinaryProperty(nodes[0], "sys/GeometrySettings.b", calibration);
    EXPECT_EQ(calibration, Sim::makeZeroDistortionCalibrationRecord());
    std::string path;
    network.nodeGetPhysicalPath(nodes[0], path);
    EXPECT_EQ(path.rfind("/sys/bus/usb/devices/", 0), 0u) << path;
    // The link has a clock endpoint: its bound is a time, not the no-clock answer.
    float seconds = -1.0f;
    EXPECT_TRUE(eventually([&] {
        network.nodeGetCurrentOutofsyncTime(nodes[0], seconds);
        return seconds >= 0.0f;
    }));

    const size_t threads = threadCount();
    const size_t descriptors = descriptorCount();
    for (int cycle = 0; cycle < Cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(gadget("unplug tracker0"));
        ASSERT_TRUE(eventually([&] { return nodesOf(network).empty(); }));
        ASSERT_TRUE(gadget("plug tracker0 --wait"));
        const auto again = waitForNodes(network, 2);
        ASSERT_EQ(again.size(), 2u);
        EXPECT_GT(again[0], nodes[1]);
        nodes = again;
        std::string text;
        network.nodeGetStringProperty(nodes[0], "usr/Camera/Exposure", text);
        EXPECT_EQ(text, "150");
    }
    EXPECT_TRUE(settlesAt(threads, descriptors, 10s))
        << threadCount() << " threads, " << descriptorCount() << " descriptors";

    library.setLogLevel(LogLevel{2});
    const std::string output = releaseCapturingOutput(network);
    library.setLogLevel(LogLevel{6});
    EXPECT_EQ(occurrences(output, "[info] Release network"), 1u) << output;
}

// The steps of a link's life that a sniffer can hold up: its transmitter's start, a read
// thread's first chunks, and its transmitter's end.
enum class HostStep { None, Start, FirstChunks, End };

// Holds the links' threads up at one step, sees the blocks of an undeclared stream that a link
// reads (node 0, stream 45: what the tracker's "undeclared-block" fault sends), and counts the
// links that end before their stream began.
class SlowLinks : public Implements<SlowLinks, InterfacedObject, Sniffer::ISniffer> {
public:
    static constexpr int SlowChunks = 4;

    void slow(HostStep step, std::chrono::milliseconds pause) {
        _step = step;
        _pause = pause;
    }
    void onConnect(std::string_view, uint32_t) { _holdAt(HostStep::Start); }
    void onDisconnect(uint32_t link) {
        _holdAt(HostStep::End);
        std::lock_guard lock(_mutex);
        if (_chunks[link] == 0) ++endsUnsynchronised;
    }
    void onReceive(uint32_t link, std::span<const uint8_t> bytes) {
        if (bytes.size() >= 2 && bytes[0] == 0 && bytes[1] == 45) ++undeclaredBlocks;
        bool early = false;
        {
            std::lock_guard lock(_mutex);
            early = ++_chunks[link] <= SlowChunks;
        }
        if (early) _holdAt(HostStep::FirstChunks);
    }
    void onTransmit(uint32_t, std::span<const uint8_t>) {}

    std::atomic<int> undeclaredBlocks{0};
    // Links that ended without having read a chunk: a link reads none before the zero-length
    // transfer that begins the stream.
    std::atomic<int> endsUnsynchronised{0};

private:
    void _holdAt(HostStep step) const {
        if (_step == step) std::this_thread::sleep_for(_pause.load());
    }

    std::atomic<HostStep> _step{HostStep::None};
    std::atomic<std::chrono::milliseconds> _pause{0ms};
    std::mutex _mutex;  // guards _chunks; a leaf lock
    std::map<uint32_t, int> _chunks;
};

// A tracker whose links are replaced, with the network's threads or the tracker held up.
class LinkReplacedTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inLab()) GTEST_SKIP() << "not inside the USB lab";
        library.queryInterface<Sniffer::ISnifferable>().setSniffer(links.as<Sniffer::ISniffer>());
        // Plugged in afresh: the first link of the network meets the start of its stream.
        ASSERT_TRUE(gadget("unplug tracker0"));
        ASSERT_TRUE(gadget("plug tracker0 --wait"));
        open();
    }
    void TearDown() override {
        if (!inLab()) return;
        network = INetwork();
        library.queryInterface<Sniffer::ISnifferable>().setSniffer(Sniffer::ISniffer());
    }

    void open() {
        library.createNetwork(usbFilter(library, Constants::AllUsbDevices), network);
        ASSERT_TRUE(network);
        ASSERT_EQ(waitForNodes(network, 2).size(), 2u);
    }
    // Pulled out, and plugged in again once the network saw the tracker go.
    void changeCable() {
        ASSERT_TRUE(gadget("unplug tracker0"));
        ASSERT_TRUE(eventually([&] { return nodesOf(network).empty(); }));
        ASSERT_TRUE(gadget("plug tracker0 --wait"));
    }
    void expectTrackerFoundAndTracking() {
        const auto nodes = waitForNodes(network, 2);
        ASSERT_EQ(nodes.size(), 2u) << "the tracker was not found again";
        EXPECT_TRUE(trackingAnswers(network, nodes[0]));
    }

    ILibrary library = loadLibrary();
    ObjectPtr<SlowLinks> links = ObjectPtr<SlowLinks>::create();
    INetwork network;
};

// With tracking data flowing when the cable is pulled, so that the tracker has bytes of its old
// link queued when the new one begins.
TEST_F(LinkReplacedTest, CableChangeWithEachStepHeldUp) {
    struct Case {
        const char* step;
        HostStep host;
        std::chrono::milliseconds pause;
        const char* trackerFaults;
    };
    const Case cases[] = {
        {"the old link's end", HostStep::End, 2000ms, ""},
        {"the new link's start", HostStep::Start, 2000ms, ""},
        {"the new link's first chunks", HostStep::FirstChunks, 300ms, ""},
        {"the tracker's link-up", HostStep::None, 0ms, "late-link-up 1500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        const auto root = nodesOf(network).at(0);
        ISynchronousConnection tracking;
        network.nodeStartTask2(root, interfaceId(Sim::trackingTaskId()), tracking);
        ASSERT_TRUE(tracking);
        std::vector<Interop::Packet> packets;
        tracking.getPackets(packets);
        ASSERT_FALSE(packets.empty());

        LinkFaults faults(c.trackerFaults);
        links->slow(c.host, c.pause);
        changeCable();
        expectTrackerFoundAndTracking();
        links->slow(HostStep::None, 0ms);
    }
}

// A new network finds the tracker that an earlier one had linked: the tracker has no reason to
// begin its stream again on its own.
TEST_F(LinkReplacedTest, TrackerStillConfiguredIsFoundByTheNextNetwork) {
    for (int network = 0; network < 2; ++network) {
        SCOPED_TRACE(network);
        this->network = INetwork();
        open();
        expectTrackerFoundAndTracking();
    }
}

// The first link after the plug fails on its first chunk; the tracker, still configured, is
// found again on a later link.
TEST_F(LinkReplacedTest, FirstLinkFailingOnAnUndeclaredStreamIsReplaced) {
    LinkFaults faults("undeclared-block");
    changeCable();
    ASSERT_TRUE(eventually([&] { return links->undeclaredBlocks > 0; })) << "no link read the undeclared block";
    expectTrackerFoundAndTracking();
}

// The first link after the plug never meets the start of the stream: it is ended after the
// bound, and a later link finds the tracker.
TEST_F(LinkReplacedTest, LinkThatNeverSynchronisesIsEndedAndReplaced) {
    LinkFaults faults("no-zero-length");
    changeCable();
    ASSERT_TRUE(eventually([&] { return links->endsUnsynchronised > 0; })) << "the link was not ended";
    EXPECT_TRUE(nodesOf(network).empty());
    expectTrackerFoundAndTracking();
}

}  // namespace
