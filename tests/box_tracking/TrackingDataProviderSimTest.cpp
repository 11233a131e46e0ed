#include "TrackingFixture.h"

#include <kestrovanix/sim/Wire.h>

namespace KxTest {
namespace {

namespace Sim = Kestrovanix::Sim;
using spdlog::level::critical;

const fs::path trackingFile = outputFolder / "libKestrovanixZylTracking.so";

Sim::NodeConfig trackerNode(std::uint8_t index) {
    Sim::NodeConfig node;
    node.index = index;
    node.tasks = {Sim::propertyTaskId(), Sim::echoTaskId(), Sim::trackingTaskId()};
    return node;
}

class ProviderOverTrackingLibraryTest : public TrackingProviderTest {
protected:
    ProviderOverTrackingLibraryTest() { provide({deviceNetworkFile, selectorFile, arbitrary2dFile, trackingFile}); }

    TrackingDataProvider& buildForSim() {
        TrackingDataProvider::setTrackerAddress(trackerAddress);
        return build();
    }

    // Calls until a node of the link runs the tracking task. A start that meets the node still
    // busy with the exposure's property task comes back empty and is tried again once the
    // network reports that task's end.
    static bool awaitTracking(TrackingDataProvider& provider, const SimLink& sim, std::vector<std::uint8_t> nodes) {
        return eventually([&] {
            provider.getTrackingData();
            for (const std::uint8_t node : nodes) {
                if (sim.tracker.runningTask(node) == Sim::trackingTaskId()) return true;
            }
            return false;
        });
    }
};

TEST_F(ProviderOverTrackingLibraryTest, ARefusedPlacementCodeSetsBitThree) {
    _settings.placementCode = "not a placement";
    EXPECT_ANY_THROW(build());
    EXPECT_EQ(trackingBits(), 1u << 3);
    EXPECT_EQ(logged(critical, "TrackingDataProvider::TrackingDataProvider(): Failed to create placement"), 1u);
}

TEST_F(ProviderOverTrackingLibraryTest, TheTrackerIsFollowedFromAnnouncementToDisappearance) {
    buildForSim();
    EXPECT_FALSE(_provider->getTrackingData());
    EXPECT_EQ(appState(), AppState::ZylDisconnected);
    {
        SimLink sim({trackerNode(0)});
        ASSERT_TRUE(awaitTracking(*_provider, sim, {0}));
        EXPECT_EQ(sim.tracker.property(0, "usr/Camera/Exposure"), Sim::textBytes("150"));
        EXPECT_GE(_restarts, 1);
        EXPECT_TRUE(loggedPrefix("TrackingDataProvider::getTrackingData(): Device network changed, update id: "));

        // The tracker ends its task: released, and a new one on the same node.
        const int restarts = _restarts;
        sim.tracker.finishTask(0);
        ASSERT_TRUE(eventually([&] {
            _provider->getTrackingData();
            return _restarts > restarts && sim.tracker.runningTask(0) == Sim::trackingTaskId();
        }));
    }
    // The link is gone: the task ends and no tracker is left.
    const std::string noNode = "TrackingDataProvider::getTrackingNode(): No nodes with Zyl Tracking Task support found";
    ASSERT_TRUE(eventually([&] {
        EXPECT_FALSE(_provider->getTrackingData());
        return logged(spdlog::level::warn, noNode) > 0;
    }));
    EXPECT_EQ(appState(), AppState::ZylDisconnected);
    EXPECT_EQ(trackingBits(), 0u);
}

TEST_F(ProviderOverTrackingLibraryTest, OfTwoTrackersTheFirstIsUsed) {
    std::vector<Sim::NodeConfig> nodes = Sim::SimTracker::rootAndChild();
    for (Sim::NodeConfig& node : nodes) node.tasks.push_back(Sim::trackingTaskId());
    SimLink sim(nodes);
    buildForSim();
    ASSERT_TRUE(eventually([&] { return _provider->getTrackingNode() != 0; }));
    const auto first = _provider->getTrackingNode();
    EXPECT_EQ(_provider->getMCUTemp(first), "41.5");
    ASSERT_TRUE(awaitTracking(*_provider, sim, {0, 1}));
    EXPECT_NE(sim.tracker.runningTask(0) == Sim::trackingTaskId(), sim.tracker.runningTask(1) == Sim::trackingTaskId());
    // The node that tracks is busy: its property task is refused, and the failure comes back as the text.
    EXPECT_EQ(_provider->getMCUTemp(first), "failed to start prop task");
}

}  // namespace
}  // namespace KxTest
