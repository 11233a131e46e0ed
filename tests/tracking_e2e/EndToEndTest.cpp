// Simulated tracker -> device network over TCP -> tracking library with the pillars plug-in:
// the tracker runs the tracking task by itself on a truth trajectory; the data pauses at known
// sample counts and the settled pose is compared with the truth there.
#include "../devicenetwork_network/SimTrackerLink.h"
#include "../tracking/TrackingLibrary.h"
#include "PillarsScene.h"
#include "PluginSupport.h"

#include <kestrovanix/simmotion/TrackingRun.h>
#include <kestrovanix/tracking/ITrackingCotask.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace EndToEndTest {
namespace {

using namespace std::chrono_literals;
using Kestrovanix::InterfaceContract::LongBool;
using Kestrovanix::Zyl::Tracking::ITrackingCotask;
using Kestrovanix::Zyl::Tracking::ITrackingCotaskConstructor;
using Kestrovanix::Zyl::Tracking::State;
namespace Sim = Kestrovanix::Sim;
using Pose = KestrovanixMath::poseP3Q<float>;
using vec3f = KestrovanixMath::vector<float, 3>;

constexpr float degree = 0.0174532925f;
constexpr std::int64_t samplesPerFrame = 40;

std::vector<Sim::NodeConfig> tracker() {
    auto nodes = Sim::SimTracker::rootAndChild();
    nodes[0].tasks.push_back(Sim::trackingTaskId());
    nodes[0].properties.set("sys/GeometrySettings.b", Sim::makeZeroDistortionCalibrationRecord());
    return nodes;
}

// How far a pose is from the truth: metres and radians.
struct Error {
    float position;
    float angle;
};

Error errorOf(const State& state, const Sim::TruthSample& truth) {
    return {KestrovanixMath::norm(state.pose.position - KestrovanixMath::vectorCast<float>(truth.position)),
            PillarsTest::angleBetween(state.pose.rotation, KestrovanixMath::quaternionCast<float>(truth.rotation))};
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        _network = DeviceNetworkTest::loadLibrary();
        _network.createNetwork(
            DeviceNetworkTest::ipFilter(_network, DeviceNetworkTest::TrackerAddress, "255.255.255.255"), network);
        ASSERT_TRUE(network);
        ASSERT_EQ(DeviceNetworkTest::waitForNodes(network, 2).size(), 2u);

        _room = PillarsTest::randomRoom(16, 10.0f, 2.0f, 7);
        environment =
            PillarsTest::createThroughSelector(PillarsTest::layoutText(_room, PillarsTest::Scheme::Kestrovanix()));
        ASSERT_TRUE(environment);
        scene = OptimizerTest::pillarsScene(_room);
        scene.maxViewAngle = 1.2;
        scene.minDistance = 1.5;
        scene.maxDistance = 4.5;
    }

    // As the service program starts it: the library's constructor, its supported nodes, the task.
    ITrackingCotask start() {
        ITrackingCotaskConstructor constructor;
        loadTrackingLibrary().createTrackingCotaskConstructor(constructor);
        std::vector<Kestrovanix::DeviceNetwork::NodeHandle> supported;
        constructor.findSupportedNodes(network, supported);
        EXPECT_EQ(supported.size(), 1u);
        ITrackingCotask cotask;
        if (supported.size() == 1) constructor.startTask(network, supported[0], environment, cotask);
        return cotask;
    }

    // The state once the cotask has taken in everything sent: two reads apart agree.
    static State settled(const ITrackingCotask& cotask) {
        State state{};
        KxTest::eventually(
            [&] {
                State first{};
                cotask.getState(0.05f, first);
                std::this_thread::sleep_for(30ms);
                cotask.getState(0.05f, state);
                return std::memcmp(&first, &state, sizeof state) == 0;
            },
            10s);
        return state;
    }

    // The stage once the data has run to count samples.
    static int stageAt(Sim::TrackingRun& run, const ITrackingCotask& cotask, std::int64_t count) {
        EXPECT_TRUE(run.runTo(count));
        return settled(cotask).stability.stage;
    }

    DeviceNetworkTest::SimTrackerLink sim{tracker()};
    Kestrovanix::DeviceNetwork::INetwork network;
    PillarsTest::IEnvironment environment;
    Sim::MarkerScene scene;

private:
    Kestrovanix::DeviceNetwork::ILibrary _network;
    std::vector<PillarsTest::DirectedPillar> _room;
};

Sim::WalkingCircle::Parameters standingStill() {
    Sim::WalkingCircle::Parameters p;
    p.centre = {5.0, 1.3, 5.0};
    p.angularSpeed = 0.0;
    p.bobAmplitude = 0.0;
    p.swayAmplitude = 0.0;
    p.tilt = 0.05;
    p.tiltAmplitude = 0.0;
    return p;
}

TEST_F(EndToEnd, AStillTrackerPassesTheStagesInOrderAndSitsOnTheTruth) {
    const Sim::WalkingCircle still(standingStill());
    Sim::TrackingRun run(sim.tracker, still, scene, {});
    ITrackingCotask cotask = start();
    ASSERT_TRUE(cotask);
    ASSERT_TRUE(run.waitForLaunch(1));

    // Frame by frame until it tracks (stage 1 may last a frame only), then the rest of 4 s.
    std::vector<int> stages{settled(cotask).stability.stage};
    std::int64_t sent = 0;
    while (stages.back() != 2 && sent < 4000) {
        sent += samplesPerFrame;
        ASSERT_TRUE(run.runTo(sent));
        const int stage = settled(cotask).stability.stage;
        if (stage != stages.back()) stages.push_back(stage);
    }
    sent = 8000;
    ASSERT_TRUE(run.runTo(sent));
    if (const int stage = settled(cotask).stability.stage; stage != stages.back()) stages.push_back(stage);
    EXPECT_EQ(stages, (std::vector<int>{0, 1, 2}));
    const Error error = errorOf(settled(cotask), still.at(static_cast<double>(sent) * Sim::sampleStep));
    EXPECT_LT(error.position, 0.005f);
    EXPECT_LT(error.angle, 0.2f * degree);
}

Sim::WalkingCircle::Parameters walking() {
    Sim::WalkingCircle::Parameters p;
    p.centre = {5.0, 1.3, 5.0};
    p.tilt = 0.05;
    return p;
}

TEST_F(EndToEnd, AWalkingTrackerStaysOnTheTruthAndTracksAgainAfterTheLinkIsLost) {
    const Sim::WalkingCircle walk(walking());
    Sim::TrackingRun run(sim.tracker, walk, scene, {});
    ITrackingCotask cotask = start();
    ASSERT_TRUE(cotask);
    ASSERT_TRUE(run.waitForLaunch(1));

    // Converged after 2 s of data, then compared at every 0.25 s for 2 s more.
    std::int64_t sent = 4000;
    ASSERT_TRUE(run.runTo(sent));
    std::vector<Error> errors;
    for (int i = 0; i < 8; ++i) {
        sent += 500;
        ASSERT_TRUE(run.runTo(sent));
        const State state = settled(cotask);
        EXPECT_EQ(state.stability.stage, 2) << "at sample " << sent;
        errors.push_back(errorOf(state, walk.at(static_cast<double>(sent) * Sim::sampleStep)));
    }
    Error mean{0, 0}, max{0, 0};
    for (const Error& e : errors) {
        mean.position += e.position / errors.size();
        mean.angle += e.angle / errors.size();
        max.position = std::max(max.position, e.position);
        max.angle = std::max(max.angle, e.angle);
    }
    std::printf("walking circle over TCP: position mean %.2f max %.2f mm, angle mean %.3f max %.3f deg\n",
                mean.position * 1e3f, max.position * 1e3f, mean.angle / degree, max.angle / degree);
    EXPECT_LT(max.position, 0.005f);
    EXPECT_LT(max.angle, 0.3f * degree);

    // 20 ms ahead on the identity placement: the truth then, within a looser bound; a camera
    // placed at (0, 0, 0.1) moves back along the tracker's rotated z axis.
    State ahead{}, camera{};
    cotask.getExtrapolatedState(Pose{{}, {0, 0, 0, 1}}, 0.02f, ahead);
    const Error aheadError = errorOf(ahead, walk.at(static_cast<double>(sent) * Sim::sampleStep + 0.02));
    EXPECT_LT(aheadError.position, 0.01f);
    EXPECT_LT(aheadError.angle, 0.5f * degree);
    cotask.getExtrapolatedState(Pose{{0.0f, 0.0f, 0.1f}, {0, 0, 0, 1}}, 0.02f, camera);
    const vec3f along = KestrovanixMath::mul(ahead.pose.rotation, vec3f{0.0f, 0.0f, 0.1f});
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(camera.pose.position[i], ahead.pose.position[i] - along[i], 1e-5f);

    // The link closes: the task ends, the cotask still answers with the pose it had.
    const State last = settled(cotask);
    sim.tracker.closeLink();
    const auto finished = [&] {
        LongBool flag{false};
        cotask.isTaskFinished(flag);
        return static_cast<bool>(flag);
    };
    EXPECT_TRUE(KxTest::eventually(finished, 10s));
    State after{};
    cotask.getState(0.05f, after);
    EXPECT_EQ(std::memcmp(&after, &last, sizeof after), 0);

    // The tracker announces itself again: a new task tracks from scratch.
    ASSERT_EQ(DeviceNetworkTest::waitForNodes(network, 2).size(), 2u);
    ITrackingCotask again = start();
    ASSERT_TRUE(again);
    ASSERT_TRUE(run.waitForLaunch(2));
    EXPECT_EQ(stageAt(run, again, 4000), 2);
    const Error error = errorOf(settled(again), walk.at(4000 * Sim::sampleStep));
    EXPECT_LT(error.position, 0.005f);
    EXPECT_LT(error.angle, 0.3f * degree);
}

// Markers hidden from 2 s of data on, for the given number of samples; stages at samples.
struct Occlusion {
    std::int64_t hiddenSamples;
    std::vector<std::pair<std::int64_t, int>> stages;
};

class Occluded : public EndToEnd, public ::testing::WithParamInterface<Occlusion> {};

TEST_P(Occluded, TheBlindLimitDecidesBetweenBlindAndLost) {
    const Sim::WalkingCircle walk(walking());
    Sim::TrackingRun::Options options;
    options.feeder.hiddenFrom = 4000;
    options.feeder.hiddenTo = 4000 + GetParam().hiddenSamples;
    Sim::TrackingRun run(sim.tracker, walk, scene, options);
    ITrackingCotask cotask = start();
    ASSERT_TRUE(cotask);
    ASSERT_TRUE(run.waitForLaunch(1));
    EXPECT_EQ(stageAt(run, cotask, 4000), 2);
    for (const auto& [count, stage] : GetParam().stages) EXPECT_EQ(stageAt(run, cotask, count), stage) << count;
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, Occluded,
    ::testing::Values(
        // 4 s: blind within the limit (at most 3 s), lost after it, tracking once the markers are back.
        Occlusion{8000, {{4400, 3}, {11000, 1}, {15000, 2}}},
        // 0.5 s: blind, then tracking again.
        Occlusion{1000, {{4400, 3}, {6000, 2}}}));

}  // namespace
}  // namespace EndToEndTest
