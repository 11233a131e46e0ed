#include "PillarsScene.h"
#include "PluginSupport.h"
#include "TrackingFixture.h"

#include <kestrovanix/sim/Wire.h>
#include <kestrovanix/simmotion/TrackingRun.h>
#include <kestrovanix/testsupport/Threads.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace KxTest {
namespace {

using namespace std::chrono_literals;
namespace Sim = Kestrovanix::Sim;
using Kestrovanix::Zyl::Tracking::State;
using spdlog::level::critical;
using Pose = KestrovanixMath::poseP3Q<float>;
using vec3f = KestrovanixMath::vector<float, 3>;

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
    // Just after it is found, a loaded simulated tracker may still call the node busy: the read is
    // asked again, as a status poll would.
    std::string temperature;
    EXPECT_TRUE(eventually([&] { return (temperature = _provider->getMCUTemp(first)) == "41.5"; }, 30s, 100ms))
        << temperature;
    ASSERT_TRUE(awaitTracking(*_provider, sim, {0, 1}));
    EXPECT_NE(sim.tracker.runningTask(0) == Sim::trackingTaskId(), sim.tracker.runningTask(1) == Sim::trackingTaskId());
    // The node that tracks is busy: its property task is refused, and the failure comes back as the text.
    EXPECT_EQ(_provider->getMCUTemp(first), "failed to start prop task");
}

constexpr float degree = 0.0174532925f;
constexpr float lookAhead = 0.02f;
constexpr double rateSpan = 0.05;  // the span of the provider's angular velocity

// How far a tracker pose is from the truth: metres and radians.
struct PoseError {
    float position;
    float angle;
};

PoseError errorOf(const Pose& pose, const Sim::TruthSample& truth) {
    return {KestrovanixMath::norm(pose.position - KestrovanixMath::vectorCast<float>(truth.position)),
            PillarsTest::angleBetween(pose.rotation, KestrovanixMath::quaternionCast<float>(truth.rotation))};
}

// The provider over a pillars room while the simulator streams a walk around a circle, its
// data pausing at known sample counts once the provider has started the task.
class ProviderOnKnownMotionTest : public ProviderOverTrackingLibraryTest {
protected:
    ProviderOnKnownMotionTest() : _room(PillarsTest::randomRoom(16, 10.0f, 2.0f, 7)) {
        provide({pillarsFile});
        _settings.environmentCode =
            "KestrovanixZylEnvironmentPillars~" + PillarsTest::layoutText(_room, PillarsTest::Scheme::Kestrovanix());
        _settings.extrapolationTime = lookAhead;
        scene = OptimizerTest::pillarsScene(_room);
        scene.maxViewAngle = 1.2;
        scene.minDistance = 1.5;
        scene.maxDistance = 4.5;
    }

    // A tracker without lens distortion, the camera model the simulator's data is made for.
    static Sim::NodeConfig calibratedTracker() {
        Sim::NodeConfig node = trackerNode(0);
        node.properties.set("sys/GeometrySettings.b", Sim::makeZeroDistortionCalibrationRecord());
        return node;
    }

    // Calls until the simulator has begun the given launch of the provider's task.
    void start(Sim::TrackingRun& run, int launch = 1) {
        ASSERT_TRUE(eventually(
            [&] {
                _provider->getTrackingData();
                return run.waitForLaunch(launch, std::chrono::milliseconds(0));
            },
            std::chrono::seconds(10)));
    }

    // The sample once the tracking library has taken in everything sent (and is in stage, when
    // one is given): every other thread (the simulated tracker's, the network's, the cotask's
    // worker) waits, and the samples on either side agree.
    std::optional<State> settled(std::optional<std::int32_t> stage = std::nullopt) {
        std::optional<State> sample;
        const bool agreed = eventually(
            [&] {
                const std::optional<State> first = _provider->getTrackingData();
                if (!KxTest::otherThreadsWait()) return false;
                sample = _provider->getTrackingData();
                return first && sample && (!stage || sample->stability.stage == *stage) &&
                       std::memcmp(&*first, &*sample, sizeof(State)) == 0;
            },
            std::chrono::seconds(10), std::chrono::microseconds(200));
        return agreed ? sample : std::nullopt;
    }

    static double secondsAt(std::int64_t samples) { return static_cast<double>(samples) * Sim::sampleStep; }

    // The tracker's mean angular velocity between two instants, in its own frame.
    vec3f meanRate(double from, double to) const {
        const Sim::quatd turn = KestrovanixMath::conj(walk.at(from).rotation) * walk.at(to).rotation;
        return KestrovanixMath::vectorCast<float>(KestrovanixMath::rotationVector(turn) / (to - from));
    }

    const Sim::WalkingCircle walk{OptimizerTest::roomWalk()};
    Sim::MarkerScene scene;

private:
    std::vector<PillarsTest::DirectedPillar> _room;
};

// Where the tracker sits on the camera: offset in metres, angles in radians.
struct Placement {
    const char* name;
    vec3f offset;
    vec3f angles;
};

class PlacedProviderTest : public ProviderOnKnownMotionTest, public ::testing::WithParamInterface<Placement> {};

TEST_P(PlacedProviderTest, SamplesPutTheTrackerOnTheTruthAheadByTheExtrapolationTime) {
    auto library =
        Kestrovanix::InterfaceContract::getLibraryInterface<Kestrovanix::Zyl::Tracking::ILibrary>(trackingFile.c_str());
    library.encodePlacement(GetParam().offset, GetParam().angles, _settings.placementCode);
    Pose placement{};
    library.createPlacement(_settings.placementCode, placement);

    SimLink sim({calibratedTracker()});
    Sim::TrackingRun run(sim.tracker, walk, scene, {});
    buildForSim();
    start(run);
    EXPECT_FALSE(_provider->getTrackingData());

    // Converged after 2 s of data, then compared every 0.25 s for 1 s more.
    std::int64_t sent = 4000;
    ASSERT_TRUE(run.runTo(sent));
    PoseError max{0.0f, 0.0f};
    float maxRateError = 0.0f;
    for (int i = 0; i < 4; ++i) {
        sent += 500;
        ASSERT_TRUE(run.runTo(sent));
        const std::optional<State> sample = settled(2);
        ASSERT_TRUE(sample) << "at sample " << sent;
        EXPECT_EQ(appState(), AppState::Tracking6Dof);
        // The sample is the camera's pose; the tracker is the camera's pose carrying the placement.
        const PoseError error = errorOf(sample->pose * placement, walk.at(secondsAt(sent) + lookAhead));
        max = {std::max(max.position, error.position), std::max(max.angle, error.angle)};
        // The angular velocity stays the tracker's own whatever the placement: its mean over the
        // last 0.05 s of data.
        const vec3f rate = meanRate(secondsAt(sent) - rateSpan, secondsAt(sent));
        maxRateError = std::max(maxRateError, KestrovanixMath::norm(sample->localAngularVelocity - rate));
    }
    std::printf(
        "%s placement, %.2f s ahead: position max %.2f mm, angle max %.3f deg, angular velocity max %.3f "
        "rad/s\n",
        GetParam().name, lookAhead, max.position * 1e3f, max.angle / degree, maxRateError);
    EXPECT_LT(max.position, 0.005f);
    EXPECT_LT(max.angle, 0.3f * degree);
    EXPECT_LT(maxRateError, 0.01f);
    EXPECT_EQ(trackingBits(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Placements, PlacedProviderTest,
                         ::testing::Values(Placement{"Identity", {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
                                           Placement{"OffsetAndTurned", {0.05f, -0.1f, 0.15f}, {0.1f, 0.5f, -0.2f}}),
                         [](const ::testing::TestParamInfo<Placement>& info) { return std::string(info.param.name); });

TEST_F(ProviderOnKnownMotionTest, TheApplicationStateFollowsBlindTrackingAndANewTaskAfterTheLinkIsLost) {
    // Markers hidden for 0.5 s from 2 s of data on.
    Sim::TrackingRun::Options options;
    options.feeder.hiddenFrom = 4000;
    options.feeder.hiddenTo = 5000;
    SimLink sim({calibratedTracker()});
    Sim::TrackingRun run(sim.tracker, walk, scene, options);
    buildForSim();
    start(run);

    const struct {
        std::int64_t sent;
        std::int32_t stage;
        AppState state;
    } steps[] = {
        {4000, 2, AppState::Tracking6Dof}, {4400, 3, AppState::Tracking3Dof}, {6000, 2, AppState::Tracking6Dof}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.sent);
        // Into the gap a frame at a time, each taken alone: the optimizer counts batches without
        // a marker, and a worker left behind by a loaded machine would take the gap in fewer.
        for (std::int64_t sent = 4040; step.stage == 3 && sent < step.sent; sent += 40) {
            ASSERT_TRUE(run.runTo(sent));
            ASSERT_TRUE(settled());
        }
        ASSERT_TRUE(run.runTo(step.sent));
        ASSERT_TRUE(settled(step.stage));
        EXPECT_EQ(appState(), step.state);
    }

    // The link closes: the task ends, and the tracker announcing itself again gets a new one
    // that tracks from scratch.
    const int restarts = _restarts;
    sim.tracker.closeLink();
    start(run, 2);
    // The restart callback runs on a later call, once the starter thread has handed the task over.
    EXPECT_TRUE(eventually([&] {
        _provider->getTrackingData();
        return _restarts > restarts;
    }));
    ASSERT_TRUE(run.runTo(4000));
    const std::optional<State> sample = settled(2);
    ASSERT_TRUE(sample);
    EXPECT_EQ(appState(), AppState::Tracking6Dof);
    const PoseError error = errorOf(sample->pose, walk.at(secondsAt(4000) + lookAhead));
    EXPECT_LT(error.position, 0.005f);
    EXPECT_LT(error.angle, 0.3f * degree);
    EXPECT_EQ(trackingBits(), 0u);
}

TEST_F(ProviderOnKnownMotionTest, ATrackerWithoutCalibrationFailsTheStartWithBitFour) {
    Sim::NodeConfig node = calibratedTracker();
    node.properties.erase("sys/GeometrySettings.b");
    SimLink sim({node});
    buildForSim();
    std::optional<std::string> error;
    ASSERT_TRUE(eventually([&] {
        try {
            _provider->getTrackingData();
        } catch (const std::exception& thrown) {
            error = thrown.what();
        }
        return error.has_value();
    }));
    EXPECT_NE(error->find("sys/GeometrySettings.b"), std::string::npos) << *error;
    EXPECT_EQ(logged(critical, "TrackingDataProvider::getTrackingData(): start tracking task failed"), 1u);
    EXPECT_EQ(trackingBits(), 1u << 4);
    EXPECT_EQ(_restarts, 0);
}

}  // namespace
}  // namespace KxTest
