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

TEST(PillarsWalk, StaysOnTheTruthOnceConverged) {
    const std::vector<PillarsTest::DirectedPillar> room = PillarsTest::randomRoom(16, 10.0f, 2.0f, 7);
    PillarsTest::IEnvironment environment;
    PillarsTest::loadPlugin().createEnvironment(PillarsTest::layoutText(room, PillarsTest::Scheme::Kestrovanix()),
                                                environment);
    ASSERT_TRUE(environment);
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
    float worstPosition = 0.0f, worstAngle = 0.0f;
    int checked = 0;
    for (int f = 0; f < 300; ++f) {
        const SimulatedFrame frame = frames.next();
        optimizer->addTrackingFrame(
            KestrovanixCorporateClock::time_point(KestrovanixCorporateClock::duration(frame.time)), frame.rays,
            frame.up, frame.leap, false, false);
        optimizer->doIteration();
        if (f < 60) continue;
        const OptimizerStatus status = optimizer->getOptimizerStatus();
        const TruthSample truth = walk.at(frames.timeOf(f + 1));
        ASSERT_TRUE(status.valid) << f;
        worstPosition =
            std::max(worstPosition,
                     KestrovanixMath::norm(status.state.position - KestrovanixMath::vectorCast<float>(truth.position)));
        worstAngle = std::max(
            worstAngle,
            PillarsTest::angleBetween(status.state.rotation, KestrovanixMath::quaternionCast<float>(truth.rotation)));
        ++checked;
    }
    EXPECT_EQ(checked, 240);
    EXPECT_LT(worstPosition, 0.002f);
    EXPECT_LT(worstAngle, 0.1f * 0.0174533f);
    std::printf("worst position %.3f mm, worst angle %.4f deg\n", worstPosition * 1e3f, worstAngle / 0.0174533f);
}

}  // namespace
