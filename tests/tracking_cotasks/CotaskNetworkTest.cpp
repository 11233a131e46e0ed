// The raw-data cotask constructor over the real device network and the simulated tracker:
// supported nodes, a node without the task, a busy node, frames of a walking tracker, the
// exposure command on the wire and the end of the task.
#include "../devicenetwork_network/SimTrackerLink.h"
#include "CotaskTestObjects.h"

#include "cotasks/CotaskConstructors.h"

#include <kestrovanix/simmotion/TrackerFeeder.h>
#include <kestrovanix/testsupport/Eventually.h>

#include <gtest/gtest.h>

#include <atomic>

namespace Kestrovanix::CotaskTest {
namespace {

using namespace std::chrono_literals;
using InterfaceContract::LongBool;

// Counts what reaches it; safe to read while the network's thread calls it.
class CountingCallback : public InterfaceContract::Implements<CountingCallback, InterfaceContract::InterfacedObject,
                                                              ITrackingDataCallback> {
public:
    std::atomic<int> frames{0};
    std::atomic<std::size_t> rays{0};
    std::atomic<int> finished{0};

    void onTrackingFrame(std::span<const OpticRay> frameRays, const vec3f&, const InertialLeap<float>&, LongBool,
                         LongBool) {
        // Rays are added before the frame is counted, so a thread that sees the new frame count
        // also sees that frame's rays.
        rays += frameRays.size();
        ++frames;
    }
    void onIncompleteInertialLeapProgress(const InertialLeap<float>&) {}
    void onTaskFinished() { ++finished; }
};

// The feeder's packets sent by the simulated tracker's root node.
class TrackerOutput : public Sim::TaskOutput {
public:
    explicit TrackerOutput(Sim::SimTracker& tracker) : _tracker(tracker) {}
    // Node index 0 is the root, the only node that is given the tracking task.
    void send(std::uint8_t id, Sim::ByteView payload) override { _tracker.sendTaskPacket(0, id, payload); }

private:
    Sim::SimTracker& _tracker;
};

// Only the root gets the tracking task and a calibration record. The child stays without the task,
// so that a start on it can be refused.
std::vector<Sim::NodeConfig> trackerWithPlainChild() {
    auto nodes = Sim::SimTracker::rootAndChild();
    nodes[0].tasks.push_back(Sim::trackingTaskId());
    nodes[0].properties.set("sys/GeometrySettings.b", Sim::makeZeroDistortionCalibrationRecord());
    return nodes;
}

// A grid of 15 markers: x from -2 to 2 in steps of 1, y at 0.8, 1.3 and 1.8, all at z = 4.
Sim::MarkerScene wallOfMarkers() {
    Sim::MarkerScene scene;
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 3; ++j) scene.markers.push_back({-2.0 + i, 0.8 + 0.5 * j, 4.0});
    }
    return scene;
}

class CotaskNetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The full mask limits the filter to the simulated tracker's single address, so other
        // devices can't add to the two nodes expected below.
        library.createNetwork(
            DeviceNetworkTest::ipFilter(library, DeviceNetworkTest::TrackerAddress, "255.255.255.255"), network);
        ASSERT_TRUE(network);
        nodes = DeviceNetworkTest::waitForNodes(network, 2);
        ASSERT_EQ(nodes.size(), 2u);
    }

    // A refused start shows as an empty cotask, which the tests check as false.
    ITrackingDataCotask start(NodeHandle node, const ObjectPtr<CountingCallback>& callback) {
        ITrackingDataCotask cotask;
        constructor.startTask(network, node, callback.as<ITrackingDataCallback>(), cotask);
        return cotask;
    }

    // The order of these members matters, as they are destroyed in reverse: the network goes
    // before the simulated tracker it talks to, and the library handle outlives the network
    // created from it.
    DeviceNetwork::ILibrary library = DeviceNetworkTest::loadLibrary();
    DeviceNetworkTest::SimTrackerLink sim{trackerWithPlainChild()};
    INetwork network;
    std::vector<NodeHandle> nodes;
    ITrackingDataCotaskConstructor constructor =
        ObjectPtr<TrackingDataCotaskConstructorInterfaceImplementation>::create().as<ITrackingDataCotaskConstructor>();
};

TEST_F(CotaskNetworkTest, AWalkingTrackersFramesReachTheCallbackAndTheEndFinishesTheTask) {
    std::vector<NodeHandle> supported;
    constructor.findSupportedNodes(network, supported);
    EXPECT_EQ(supported, (std::vector<NodeHandle>{nodes[0]}));

    auto refused = ObjectPtr<CountingCallback>::create();
    EXPECT_FALSE(start(nodes[1], refused));  // no tracking task there
    // The refused start must have given the callback back, leaving the test as its only holder.
    EXPECT_EQ(refused->domainCount(), 1u);

    auto callback = ObjectPtr<CountingCallback>::create();
    ITrackingDataCotask cotask = start(nodes[0], callback);
    ASSERT_TRUE(cotask);
    // The start has to travel to the tracker first, so its state is polled before it is asserted
    // and before packets are sent.
    KxTest::eventually([&] { return sim.tracker.runningTask(0) == Sim::trackingTaskId(); });
    ASSERT_EQ(sim.tracker.runningTask(0), Sim::trackingTaskId());

    auto second = ObjectPtr<CountingCallback>::create();
    EXPECT_FALSE(start(nodes[0], second));  // busy with the first
    EXPECT_EQ(second->domainCount(), 1u);

    const Sim::WalkingCircle walk({});
    const Sim::MarkerScene scene = wallOfMarkers();
    Sim::TrackerFeeder feeder(walk, scene, {});
    TrackerOutput out(sim.tracker);
    // One frame takes 40 steps, so this feeds frames 0 to 24.
    for (int k = 0; k < 40 * 25; ++k) feeder.step(out);
    // Frames pass only from the 699th accelerometer sample, which falls within frame 17 (699 / 40
    // = 17.5). From frame 18 on, each frame start hands on the frame before it in the stream:
    // starts 18 to 24 give 7 frames.
    KxTest::eventually([&] { return callback->frames.load() == 25 - 18; });
    EXPECT_EQ(callback->frames.load(), 25 - 18);
    EXPECT_GT(callback->rays.load(), 0u);
    EXPECT_TRUE(sim.tracker.waitFor(
        [](const auto& log) {
            // The command is packet 9 with the value 10 as four little-endian bytes, and it must
            // be in the log a single time.
            return Sim::countIf(log, [](const Sim::HostMessage& m) {
                       return m.isTaskPacket(9) && m.payload == Bytes{10, 0, 0, 0};
                   }) == 1;
        },
        KxTest::waitLimit));

    // Here the tracker ends the task, not the host. The end reaches the cotask through the
    // network, hence the polling of its flag.
    sim.tracker.finishTask(0);
    const auto finished = [&] {
        LongBool flag{false};
        cotask.isTaskFinished(flag);
        return static_cast<bool>(flag);
    };
    KxTest::eventually(finished);
    EXPECT_TRUE(finished());
    // The callback must be told of the end once, not again for each query of the flag.
    EXPECT_EQ(callback->finished.load(), 1);
}

}  // namespace
}  // namespace Kestrovanix::CotaskTest
