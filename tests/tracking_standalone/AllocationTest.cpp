// Once warmed up, the paths that run per inertial report, per frame and per output allocate
// nothing: the incomplete-leap report, queuing a frame through the contract face (the rays
// copied), and the read-out, stage-1 dead reckoning through queued frames included.
#include "standalone/StandaloneTracking.h"

#include "OptimizerFixtures.h"

#include <kestrovanix/testsupport/AllocationCounter.h>

#include <gtest/gtest.h>

namespace {

using namespace OptimizerTest;
using Clock = KestrovanixCorporateClock;

// Of the test's thread only.
thread_local bool counting = false;
thread_local int allocations = 0;

TEST(StandaloneTrackingAllocation, ReportsFramesAndReadOutsAllocateNothing) {
    const auto environment = ObjectPtr<ScriptedEnvironment>::create();
    environment->markers = {vec3(1.0f, 1.0f, 3.0f), vec3(-1.0f, 1.5f, 3.0f)};
    const auto tracking = ObjectPtr<StandaloneTracking>::create(environment.as<IEnvironment>(), sphereD);
    const IStandaloneTracking face = tracking.as<IStandaloneTracking>();
    OpticRay ray;
    ray.ray = vec3(0.0f, 0.0f, 1.0f);
    const std::vector<OpticRay> rays(8, ray);
    InertialLeap<float> leap;
    leap.dt = 0.02f;
    leap.dq = KestrovanixMath::quaternionFromRotationVector(vec3(0.0f, 0.01f, 0.0f));
    const vec3 up(0.0f, 1.0f, 0.0f);

    KxTest::setAllocationHooks({.allocating = [](std::size_t) { allocations += counting; }});
    std::int64_t time = 0;
    const auto frame = [&] {
        for (int part = 1; part <= 4; ++part) {
            InertialLeap<float> partial = leap;
            partial.dt = 0.004f * static_cast<float>(part);
            face.addIncompleteLeap(time, partial);
        }
        face.addTrackingFrame(time, std::span<const OpticRay>(rays), up, leap, LongBool(false), LongBool(false));
        time += 200000;
    };
    State s;
    for (int f = 0; f < 40; ++f) {
        frame();
        face.doIteration();
        face.getExtrapolatedState(std::int64_t{200000}, s);
    }
    ASSERT_EQ(s.stability.stage, 1);

    for (int f = 0; f < 3; ++f) {
        counting = true;
        frame();
        face.getExtrapolatedState(std::int64_t{200000}, s);
        face.getExtrapolatedState(std::int64_t{-200000}, s);
        face.getState(std::int64_t{100000}, s);
        counting = false;
        // What the scripted environment allocates for its answers is not counted.
        face.doIteration();
    }
    EXPECT_EQ(allocations, 0);
}

}  // namespace
