/*
 * Runs a network against a simulated tracker with a root and a child node, and checks node
 * properties, tasks, status and the loss of a link. The fixture creates the network and waits for
 * both nodes before each test, then releases it and checks that no thread or descriptor is left.
 * Tests compare what the network answers with the simulator's own data and with the link counts of
 * a sniffer. A started task keeps its node busy until its connection object is dropped, so tests
 * release tasks before they look at the state afterwards.
 */
#include "SimTrackerLink.h"

#include <kestrovanix/sim/PropertyStore.h>
#include <kestrovanix/testsupport/Threads.h>

#include <gtest/gtest.h>

using namespace DeviceNetworkTest;
namespace Sim = Kestrovanix::Sim;

namespace {

const InterfaceID PropertyTask = InterfaceID::parse("EDA66E21-F84B-4D91-9E94-730F0A8225D8");

std::vector<Sim::NodeConfig> trackerWithChild() {
    auto nodes = Sim::SimTracker::rootAndChild();
    // A value with a zero byte in the middle shows how string and binary reads differ.
    nodes[0].properties.set("usr/Zero", {'a', 'b', 'c', 0, 'd', 'e'});
    return nodes;
}

class NetworkSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The simulator is a member and already running here, so the baseline includes it but not
        // the network, which is created below.
        threads = threadCount();
        descriptors = descriptorCount();
        library.setLogLevel(LogLevel{2});
        library.queryInterface<Sniffer::ISnifferable>().setSniffer(links.as<Sniffer::ISniffer>());
        library.createNetwork(ipFilter(library, TrackerAddress, "255.255.255.255"), network);
        ASSERT_TRUE(network);
        nodes = waitForNodes(network, 2);
        ASSERT_EQ(nodes.size(), 2u);
    }
    void TearDown() override {
        // The network has to go before the counts are compared, since its threads and descriptors
        // are not part of the baseline.
        network = INetwork();
        // A released link ends its last thread on its own.
        EXPECT_TRUE(settlesAt(threads, descriptors))
            << threadCount() << " threads, " << descriptorCount() << " descriptors";
        library.queryInterface<Sniffer::ISnifferable>().setSniffer(Sniffer::ISniffer());
        library.setLogLevel(LogLevel{6});
    }

    NodeHandle root() const { return nodes[0]; }
    NodeHandle child() const { return nodes[1]; }

    // Members are destroyed in reverse order, so the library outlives the simulator, the sniffer
    // and any network handle still held.
    ILibrary library = loadLibrary();
    ObjectPtr<LinkCounter> links = ObjectPtr<LinkCounter>::create();
    SimTrackerLink sim{trackerWithChild()};
    size_t threads = 0;
    size_t descriptors = 0;
    INetwork network;
    std::vector<NodeHandle> nodes;
};

TEST_F(NetworkSimTest, NodesShowWithTheirPropertiesOnOneLinkOfManyAnnouncements) {
    // Visible only once complete: the cache answers at once.
    std::vector<uint8_t> calibration;
    network.nodeGetBinaryProperty(child(), "sys/GeometrySettings.b", calibration);
    EXPECT_EQ(calibration, Sim::makeCalibrationRecord());
    ASSERT_EQ(calibration.size(), Sim::CalibrationRecordSize);
    uint32_t updateId = 0;
    network.getUpdateId(updateId);
    EXPECT_GE(updateId, 2u);

    // Several announcements more, all taken in.
    const std::uint64_t announced = sim.announcements();
    ASSERT_TRUE(eventually([&] { return sim.announcements() >= announced + 5; }));
    ASSERT_TRUE(KxTest::othersSettle());
    EXPECT_EQ(links->connects.load(), 1);
    EXPECT_EQ(nodesOf(network), nodes);
    uint32_t later = 0;
    network.getUpdateId(later);
    EXPECT_EQ(later, updateId);
}

TEST_F(NetworkSimTest, TreePathsAndPropertiesReadBack) {
    // 99 is no expected answer, so the 0 has to come from the call. The root has no parent and
    // gets 0, without the error an unknown node gives.
    NodeHandle parent = 99;
    network.nodeGetParent(root(), parent);
    EXPECT_EQ(parent, 0u);
    network.nodeGetParent(child(), parent);
    EXPECT_EQ(parent, root());
    for (NodeHandle node : nodes) {
        std::string path;
        network.nodeGetPhysicalPath(node, path);
        EXPECT_EQ(path, TrackerPath);
        float seconds = 0;
        network.nodeGetCurrentOutofsyncTime(node, seconds);
        // No task has been started on either node, and the answer is then -1.
        EXPECT_EQ(seconds, -1.0f);
    }

    std::string text;
    network.nodeGetStringProperty(root(), "usr/Camera/Exposure", text);
    EXPECT_EQ(text, "150");
    network.nodeGetStringProperty(root(), "usr/Zero", text);
    // The string read stops at the first zero byte and gives three characters, while the binary
    // read below gives all six bytes.
    EXPECT_EQ(text, "abc");
    std::vector<uint8_t> bytes;
    network.nodeGetBinaryProperty(root(), "usr/Zero", bytes);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 'b', 'c', 0, 'd', 'e'}));
    EXPECT_EQ(callResult([&] { network.nodeGetStringProperty(root(), "usr/Missing", text); }),
              std::make_pair(Codes::Fail, std::string("Property usr/Missing doesn't exist")));

    LongBool supported;
    network.nodeIsTaskSupported(root(), PropertyTask, supported);
    // A true LongBool from the library has all 32 bits set, not just the lowest, so the raw value
    // is compared.
    EXPECT_EQ(supported.value, 0xFFFFFFFFu);
    network.nodeIsTaskSupported(root(), InterfaceID::parse("00000000-1111-2222-3333-444444444444"), supported);
    EXPECT_EQ(supported.value, 0u);
}

TEST_F(NetworkSimTest, StatusFollowsATaskAndABusyNodeRefusesAnother) {
    NodeStatus status = 9;
    network.nodeGetStatus(root(), status);
    EXPECT_EQ(status, 0u);

    // Holding this connection is what keeps the node busy: the status goes from 0 to 1 and further
    // starts are refused.
    ISynchronousConnection echo;
    network.nodeStartTask2(root(), interfaceId(Sim::echoTaskId()), echo);
    ASSERT_TRUE(echo);
    network.nodeGetStatus(root(), status);
    EXPECT_EQ(status, 1u);

    const uint8_t payload[Sim::EchoEventSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    LongBool written;
    echo.writePacket(Interop::Packet{Sim::EchoEventId, payload, sizeof payload}, written);
    EXPECT_TRUE(static_cast<bool>(written));
    std::vector<Interop::Packet> packets;
    // One call without a retry has to bring back the echoed packet, with the same id, size and
    // bytes.
    echo.getPackets(packets);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].id, Sim::EchoEventId);
    ASSERT_EQ(packets[0].size, sizeof payload);
    EXPECT_EQ(std::memcmp(packets[0].data, payload, sizeof payload), 0);

    std::string output;
    {
        StdoutCapture capture;
        ISynchronousConnection second;
        network.nodeStartTask2(root(), interfaceId(Sim::echoTaskId()), second);
        EXPECT_FALSE(second);
        IPropertyCotask properties;
        network.nodeStartPropertyTask(root(), properties);
        EXPECT_FALSE(properties);
        output = capture.finish();
    }
    // Both the second echo task and the property task were refused, each with its own busy line,
    // and neither start threw.
    EXPECT_EQ(occurrences(output, "[error] Node " + std::to_string(root()) + " is busy."), 2u) << output;

    // Dropping the connection ends the task, but the node may become free a little later, so the
    // status is polled.
    echo = ISynchronousConnection();
    EXPECT_TRUE(eventually([&] {
        network.nodeGetStatus(root(), status);
        return status == 0;
    }));
}

TEST_F(NetworkSimTest, AWrittenPropertyShowsInTheCache) {
    IPropertyCotask properties;
    network.nodeStartPropertyTask(child(), properties);
    ASSERT_TRUE(properties);
    properties.setStringProperty("usr/Camera/Exposure", "275");
    // Ends the property task before the value is read back through the network.
    properties = IPropertyCotask();
    std::string text;
    network.nodeGetStringProperty(child(), "usr/Camera/Exposure", text);
    EXPECT_EQ(text, "275");
    // The simulator counts nodes by index, where 1 is the child, and not by the network's handles.
    // The new value must be in the device as well as in the cache.
    EXPECT_EQ(sim.tracker.property(1, "usr/Camera/Exposure"), Sim::textBytes("275"));
}

TEST_F(NetworkSimTest, StartsWithoutReceiverOrSupportAnswerEmpty) {
    Interop::IDataReceiver writer;
    // The task itself is supported; it is the empty receiver that makes this start answer with an
    // empty writer.
    network.nodeStartTask(root(), PropertyTask, Interop::IDataReceiver(), writer);
    EXPECT_FALSE(writer);
    ISynchronousConnection connection;
    network.nodeStartTask2(root(), InterfaceID::parse("00000000-1111-2222-3333-444444444444"), connection);
    EXPECT_FALSE(connection);
    NodeStatus status = 9;
    network.nodeGetStatus(root(), status);
    // Neither refused start may leave the node marked busy.
    EXPECT_EQ(status, 0u);
}

TEST_F(NetworkSimTest, ALostLinkTakesItsNodesAndComesBackWithNewHandles) {
    // A copy of the old handles, to compare with those given after the reconnect.
    const auto before = nodes;
    uint32_t updateId = 0;
    network.getUpdateId(updateId);
    sim.tracker.closeLink();
    EXPECT_TRUE(eventually([&] { return nodesOf(network).empty(); }));
    // Freed by the cleanup loop within its period.
    EXPECT_TRUE(eventually([&] { return links->disconnects.load() == 1; }));
    uint32_t afterLoss = 0;
    network.getUpdateId(afterLoss);
    // Losing nodes counts as a change, so the update id must move on and callers who poll it will
    // notice.
    EXPECT_GT(afterLoss, updateId);

    const auto after = waitForNodes(network, 2);
    ASSERT_EQ(after.size(), 2u);
    // Even the smallest new handle lies above the largest old one, so handles are not used again
    // after a reconnect.
    EXPECT_GT(after[0], before[1]);
    EXPECT_EQ(links->connects.load(), 2);
}

}  // namespace
