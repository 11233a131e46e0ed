// Runs inside the USB test lab (see usblab_network_test.sh): the simulated tracker plays a
// USB gadget with the tracker's vendor id, and the cable is pulled and plugged again.

#include "NetworkTestSupport.h"

#include <kestrovanix/sim/PropertyStore.h>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace DeviceNetworkTest;

namespace {

constexpr int Cycles = 20;

bool gadget(const std::string& arguments) {
    const std::string command = std::string(std::getenv("USBLAB_GADGET")) + " " + arguments;
    return std::system(command.c_str()) == 0;
}

std::vector<NodeHandle> waitForNodes(const INetwork& network, size_t count) {
    std::vector<NodeHandle> nodes;
    eventually([&] { return (nodes = nodesOf(network)).size() == count; });
    return nodes;
}

TEST(NetworkUsbLabTest, TrackerOnUsbComesAndGoesWithTheCable) {
    if (std::getenv("USBLAB_GADGET") == nullptr) GTEST_SKIP() << "not inside the USB lab";
    ILibrary library = loadLibrary();
    INetwork network;
    library.createNetwork(usbFilter(library, Constants::AllUsbDevices), network);
    ASSERT_TRUE(network);

    auto nodes = waitForNodes(network, 1);
    ASSERT_EQ(nodes.size(), 1u);
    std::vector<uint8_t> calibration;
    network.nodeGetBinaryProperty(nodes[0], "sys/GeometrySettings.b", calibration);
    EXPECT_EQ(calibration, Kestrovanix::Sim::makeCalibrationRecord());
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
        const auto again = waitForNodes(network, 1);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_GT(again[0], nodes[0]);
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

}  // namespace
