#pragma once
// The whole chain on known motion: the simulated tracker running the tracking task by itself,
// the device network over TCP, the tracking library and an environment from the selector, as
// the service program binds them. The data pauses at known sample counts and the settled pose
// is compared with the truth there.

#include "../devicenetwork_network/SimTrackerLink.h"
#include "../tracking/TrackingLibrary.h"
#include "PillarsScene.h"
#include "PluginSupport.h"
#include "SpacedMarkers.h"

#include <kestrovanix/arbitrary2d/Serialization.h>
#include <kestrovanix/simmotion/TrackingRun.h>
#include <kestrovanix/testsupport/Threads.h>
#include <kestrovanix/tracking/ITrackingCotask.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace EndToEndTest {

using namespace std::chrono_literals;
using Kestrovanix::InterfaceContract::LongBool;
using Kestrovanix::Zyl::Tracking::ITrackingCotask;
using Kestrovanix::Zyl::Tracking::ITrackingCotaskConstructor;
using Kestrovanix::Zyl::Tracking::State;
namespace Sim = Kestrovanix::Sim;
using Pose = KestrovanixMath::poseP3Q<float>;
using vec3f = KestrovanixMath::vector<float, 3>;

inline constexpr float degree = 0.0174532925f;

inline std::vector<Sim::NodeConfig> tracker() {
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

// While tracking known motion.
inline constexpr Error trackingBound{0.005f, 0.3f * degree};

inline Error errorOf(const State& state, const Sim::TruthSample& truth) {
    return {KestrovanixMath::norm(state.pose.position - KestrovanixMath::vectorCast<float>(truth.position)),
            PillarsTest::angleBetween(state.pose.rotation, KestrovanixMath::quaternionCast<float>(truth.rotation))};
}

inline Sim::TruthSample truthAt(const Sim::Trajectory& trajectory, std::int64_t samples) {
    return trajectory.at(static_cast<double>(samples) * Sim::sampleStep);
}

// Errors at the checkpoints of one run: their mean and maximum, printed as a table row.
class ErrorTable {
public:
    void add(const Error& e) { _errors.push_back(e); }
    Error mean() const {
        Error m{0, 0};
        for (const Error& e : _errors) {
            m.position += e.position / static_cast<float>(_errors.size());
            m.angle += e.angle / static_cast<float>(_errors.size());
        }
        return m;
    }
    Error max() const {
        Error m{0, 0};
        for (const Error& e : _errors) m = {std::max(m.position, e.position), std::max(m.angle, e.angle)};
        return m;
    }
    void print(const std::string& name) const {
        const Error a = mean(), b = max();
        std::printf("%-40s position mean %5.2f max %5.2f mm, angle mean %6.3f max %6.3f deg (%zu points)\n",
                    name.c_str(), a.position * 1e3f, b.position * 1e3f, a.angle / degree, b.angle / degree,
                    _errors.size());
    }

private:
    std::vector<Error> _errors;
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        _network = DeviceNetworkTest::loadLibrary();
        _network.createNetwork(
            DeviceNetworkTest::ipFilter(_network, DeviceNetworkTest::TrackerAddress, "255.255.255.255"), network);
        ASSERT_TRUE(network);
        ASSERT_EQ(DeviceNetworkTest::waitForNodes(network, 2).size(), 2u);

        const auto room = PillarsTest::randomRoom(16, 10.0f, 2.0f, 7);
        environment = fromCode("KestrovanixZylEnvironmentPillars~" +
                               PillarsTest::layoutText(room, PillarsTest::Scheme::Kestrovanix()));
        ASSERT_TRUE(environment);
        scene = OptimizerTest::pillarsScene(room);
        scene.maxViewAngle = 1.2;
        scene.minDistance = 1.5;
        scene.maxDistance = 4.5;
    }

    // Loose markers about a metre apart on a 10 m square of ceiling at 3 m, in place of the room.
    void useCeiling() {
        std::mt19937 random(11);
        const auto points = Arbitrary2DTest::spacedMarkers(random, 100, 10.0f);
        environment =
            fromCode("KestrovanixZylEnvironmentArbitrary2D~" +
                     Kestrovanix::Zyl::Environment::Arbitrary2D::Serialization::toText({points, 3.0f, false}));
        ASSERT_TRUE(environment);
        scene = {};
        for (const auto& p : points) scene.markers.push_back({p.x(), 3.0, p.y()});
        scene.maxViewAngle = 1.0;
    }

    // An environment from its code, through the selector.
    static PillarsTest::IEnvironment fromCode(const std::string& code) {
        auto selector =
            Kestrovanix::InterfaceContract::getLibraryInterface<Kestrovanix::Zyl::Environment::Selector::ILibrary>(
                KX_SELECTOR);
        PillarsTest::IEnvironment made;
        selector.createEnvironment(code, made);
        return made;
    }

    // The tracking task's node as the service program finds it: the library's constructor
    // and its supported nodes (none unless exactly one).
    std::optional<Kestrovanix::DeviceNetwork::NodeHandle> supportedNode(ITrackingCotaskConstructor& constructor) {
        loadTrackingLibrary().createTrackingCotaskConstructor(constructor);
        std::vector<Kestrovanix::DeviceNetwork::NodeHandle> supported;
        constructor.findSupportedNodes(network, supported);
        EXPECT_EQ(supported.size(), 1u);
        if (supported.size() != 1) return std::nullopt;
        return supported[0];
    }

    // As the service program starts it: again while the node does not take the task, which it
    // may not answer in time on a loaded machine.
    ITrackingCotask start() {
        ITrackingCotask cotask;
        KxTest::eventually(
            [&] {
                ITrackingCotaskConstructor constructor;
                const auto node = supportedNode(constructor);
                if (node) constructor.startTask(network, *node, environment, cotask);
                return static_cast<bool>(cotask);
            },
            30s, 100ms);
        return cotask;
    }

    // The state once the cotask has taken in everything sent: every other thread (the simulated
    // tracker's, the network's, the cotask's worker) waits, and the reads on either side agree.
    static State settled(const ITrackingCotask& cotask) {
        State state{};
        KxTest::eventually(
            [&] {
                State first{};
                cotask.getState(0.05f, first);
                if (!KxTest::otherThreadsWait()) return false;
                cotask.getState(0.05f, state);
                return std::memcmp(&first, &state, sizeof state) == 0;
            },
            10s, 200us);
        return state;
    }

    // The settled state, read again while it is off the truth by bound or more: a worker busy
    // with one frame for long (a sanitizer build on a loaded machine) leaves the state as it
    // was, and the state of a worker far behind is not carried to the newest data. A tracker
    // that stays off fails at the end of the wait.
    static State settledNear(const ITrackingCotask& cotask, const Sim::TruthSample& truth, const Error& bound) {
        State state{};
        KxTest::eventually(
            [&] {
                state = settled(cotask);
                const Error error = errorOf(state, truth);
                return error.position < bound.position && error.angle < bound.angle;
            },
            10s);
        return state;
    }

    // The stage once the data has run to count samples, read again while it is not the expected
    // one: with the data paused the worker ends on the stage of the last sample, however long a
    // loaded machine keeps it on an earlier frame. A stage that stays different fails at the end.
    static int stageAt(Sim::TrackingRun& run, const ITrackingCotask& cotask, std::int64_t count, int expected) {
        EXPECT_TRUE(run.runTo(count));
        int stage = -1;
        KxTest::eventually(
            [&] {
                stage = settled(cotask).stability.stage;
                return stage == expected;
            },
            10s);
        return stage;
    }

    static bool finished(const ITrackingCotask& cotask) {
        LongBool flag{false};
        cotask.isTaskFinished(flag);
        return static_cast<bool>(flag);
    }

    DeviceNetworkTest::SimTrackerLink sim{tracker()};
    Kestrovanix::DeviceNetwork::INetwork network;
    PillarsTest::IEnvironment environment;
    Sim::MarkerScene scene;

private:
    Kestrovanix::DeviceNetwork::ILibrary _network;
};

}  // namespace EndToEndTest
