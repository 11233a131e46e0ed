// The optimizer over the real pillars plug-in, bound by its file: a walk around a circle in a
// room of pillars, its frames simulated from the truth.
#include "optimizer/TrackingOptimizer.h"

#include "PillarsScene.h"
#include "PluginSupport.h"

#include <kestrovanix/simmotion/FrameGenerator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

using namespace Kestrovanix::Sim;
using Kestrovanix::InterfaceContract::ObjectPtr;
using Kestrovanix::Zyl::Tracking::KestrovanixCorporateClock;
using Kestrovanix::Zyl::Tracking::OptimizerStatus;
using Kestrovanix::Zyl::Tracking::TrackingOptimizer;

MarkerScene sceneOf(const std::vector<PillarsTest::DirectedPillar>& room) {
    MarkerScene scene = OptimizerTest::pillarsScene(room);
    scene.maxViewAngle = 1.2;
    scene.minDistance = 1.5;
    scene.maxDistance = 4.5;
    return scene;
}

constexpr float degree = 0.0174533f;

struct Worst {
    float position = 0.0f;
    float angle = 0.0f;
    int checked = 0;
    int invalid = 0;
};

// The optimizer on the walk's frames, one iteration a frame: the worst errors from frame 60 on.
Worst walkRoom(int frameCount) {
    const std::vector<PillarsTest::DirectedPillar> room = PillarsTest::randomRoom(16, 10.0f, 2.0f, 7);
    PillarsTest::IEnvironment environment;
    PillarsTest::loadPlugin().createEnvironment(PillarsTest::layoutText(room, PillarsTest::Scheme::Kestrovanix()),
                                                environment);
    EXPECT_TRUE(environment);
    if (!environment) return {};
    const MarkerScene scene = sceneOf(room);

    WalkingCircle::Parameters parameters;
    parameters.centre = vec3d(5.0, 1.3, 5.0);
    parameters.radius = 1.0;
    parameters.tilt = 0.05;
    const WalkingCircle walk(parameters);
    FrameGenerator::Options options;
    options.middleNoise = 1e-4;
    FrameGenerator frames(walk, scene, options);

    const auto optimizer = ObjectPtr<TrackingOptimizer>::create(environment, options.sphereD);
    Worst worst;
    for (int f = 0; f < frameCount; ++f) {
        const SimulatedFrame frame = frames.next();
        optimizer->addTrackingFrame(
            KestrovanixCorporateClock::time_point(KestrovanixCorporateClock::duration(frame.time)), frame.rays,
            frame.up, frame.leap, false, false);
        optimizer->doIteration();
        if (f < 60) continue;
        const OptimizerStatus status = optimizer->getOptimizerStatus();
        const TruthSample truth = walk.at(frames.timeOf(f + 1));
        if (!status.valid) ++worst.invalid;
        worst.position =
            std::max(worst.position,
                     KestrovanixMath::norm(status.state.position - KestrovanixMath::vectorCast<float>(truth.position)));
        worst.angle = std::max(
            worst.angle,
            PillarsTest::angleBetween(status.state.rotation, KestrovanixMath::quaternionCast<float>(truth.rotation)));
        ++worst.checked;
    }
    std::printf("%d frames: worst position %.3f mm, worst angle %.4f deg\n", frameCount, worst.position * 1e3f,
                worst.angle / degree);
    return worst;
}

TEST(PillarsWalk, StaysOnTheTruthOnceConverged) {
    const Worst worst = walkRoom(300);
    EXPECT_EQ(worst.checked, 240);
    EXPECT_EQ(worst.invalid, 0);
    EXPECT_LT(worst.position, 0.002f);
    EXPECT_LT(worst.angle, 0.1f * degree);
}

// Once a lap, 11.6 s in, a third pillar comes into view whose top marker lines up with a marker
// further off: matching by position leaves that ray ambiguous, and a full match identifies it.
// The match agrees with the tracked pose, which must not be traded for the match's one-frame
// pose at rest (18 mm off here).
TEST(PillarsWalk, KeepsThePoseWhenAFullMatchAgreesWithIt) {
    const Worst worst = walkRoom(640);
    EXPECT_EQ(worst.invalid, 0);
    EXPECT_LT(worst.position, 0.005f);
}

}  // namespace
