// Once warmed up, the per-frame and per-sample paths allocate nothing: queuing a frame, an
// optimizer iteration (what the environment allocates for its own answers aside), the solve
// step, the leap integrator and the up collector.
#include "inertial/LeapIntegrator.h"
#include "inertial/UpCollector.h"
#include "optimizer/TrackingOptimizer.h"

#include "OptimizerFixtures.h"

#include <kestrovanix/testsupport/AllocationCounter.h>

#include <gtest/gtest.h>

namespace {

using namespace OptimizerTest;
using namespace Kestrovanix::Sim;
using Clock = KestrovanixCorporateClock;

// One set per thread: an allocation on another thread sees that thread's own counting flag, which
// is false, and leaves this count alone.
thread_local bool counting = false;
thread_local bool inEnvironment = false;
thread_local int allocations = 0;

// Allocations of this thread while f runs.
template <class F>
int allocationsOf(F&& f) {
    // The sum adds 1 only while counting is on and no environment call is running. The hook is
    // installed before counting starts, so installing it does not count.
    KxTest::setAllocationHooks({.allocating = [](std::size_t) { allocations += counting && !inEnvironment; }});
    allocations = 0;
    counting = true;
    f();
    counting = false;
    return allocations;
}

// The scripted environment, its own allocations not counted.
class QuietEnvironment
    : public Kestrovanix::InterfaceContract::Implements<QuietEnvironment,
                                                        Kestrovanix::InterfaceContract::InterfacedObject, IEnvironment>,
      public ScriptedBehaviour {
public:
    // Marks the time spent in an environment call and ends with it, even when the call throws. The
    // end sets false rather than the earlier value, so scopes must not be nested.
    struct Scope {
        Scope() { inEnvironment = true; }
        ~Scope() { inEnvironment = false; }
    };
    void getMarkers(std::vector<vec3>& out) {
        Scope s;
        ScriptedBehaviour::getMarkers(out);
    }
    // The answer's vector is filled by the scripted code, so its growth counts as the
    // environment's and not as the optimizer's.
    void match(std::span<const vec3> rays, std::vector<MarkerIndex>& indices, Pose& pose, LongBool& ok) {
        Scope s;
        ScriptedBehaviour::match(rays, indices, pose, ok);
    }
    void matchByPosition(std::span<const vec3> rays, const vec3& position, std::vector<MarkerIndex>& indices) {
        Scope s;
        ScriptedBehaviour::matchByPosition(rays, position, indices);
    }
};

TEST(Allocation, AWarmOptimizerIteratesWithoutAllocating) {
    const WalkingCircle walk(WalkingCircle::Parameters{});
    const MarkerScene scene = scatteredScene(40, 9);
    auto environment = ObjectPtr<QuietEnvironment>::create();
    environment->markers = floatMarkers(scene);
    const auto optimizer = ObjectPtr<TrackingOptimizer>::create(environment.as<IEnvironment>(), sphereD);
    FrameGenerator frames(walk, scene, {});
    // All frames are made in advance, so the measured part only hands over data that already
    // exists.
    std::vector<SimulatedFrame> upcoming;
    for (int f = 0; f < 80; ++f) upcoming.push_back(frames.next());
    const auto add = [&](const SimulatedFrame& frame) {
        optimizer->addTrackingFrame(Clock::time_point(Clock::duration(frame.time)), frame.rays, frame.up, frame.leap,
                                    false, false);
    };
    // The unmeasured frames let the optimizer's buffers reach their working size; the 20 after
    // them must do without new memory.
    for (int f = 0; f < 60; ++f) {
        environment->matchAnswer = truthMatch(upcoming[f]);
        add(upcoming[f]);
        optimizer->doIteration();
    }
    // Without a valid state the measured iterations would not be the usual tracking work, and zero
    // allocations would prove little.
    ASSERT_TRUE(optimizer->getOptimizerStatus().valid);
    for (int f = 60; f < 80; ++f) {
        // The answer is built before counting starts because truthMatch allocates a vector.
        environment->matchAnswer = truthMatch(upcoming[f]);
        // Queuing and iterating are counted apart, so a failure shows which of the two allocates.
        EXPECT_EQ(allocationsOf([&] { add(upcoming[f]); }), 0) << f;
        EXPECT_EQ(allocationsOf([&] { optimizer->doIteration(); }), 0) << f;
    }
    EXPECT_TRUE(optimizer->getOptimizerStatus().valid);
}

TEST(Allocation, TheSolveStepAndTheSamplePathsDoNotAllocate) {
    const WalkingCircle walk(WalkingCircle::Parameters{});
    // 32 frames fill the window's default capacity of 32, so the solver works on a full history.
    Window w = simulatedWindow(walk, scatteredScene(40, 5), {}, 32);
    OptimizerSolveStep solver;
    OptimizerState state = w.truth;
    float quality = 0.0f;
    EXPECT_EQ(allocationsOf([&] { solver.optimize(*w.history, w.markers, sphereD, state, quality); }), 0);

    LeapIntegrator<double> integrator;
    // The collector is put on the heap before counting starts, so only its use is measured.
    auto up = std::make_unique<UpCollector<double>>();
    EXPECT_EQ(allocationsOf([&] {
                  for (int k = 0; k < 1000; ++k) {
                      integrator.addAcceleration({0.01, 1.0, -0.02});
                      integrator.addRotation(KestrovanixMath::quaternionFromRotationVector(
                          KestrovanixMath::vector<double, 3>(1e-4, 0.0, 2e-4)));
                      up->addAcceleration({0.01, 1.0, -0.02});
                  }
              }),
              0);
    // Entries start with sample 200, so 1000 samples give 1000 - 199 = 801. This shows that the
    // loop did reach the collecting path.
    EXPECT_EQ(up->collectedCount(), 801u);
}

}  // namespace
