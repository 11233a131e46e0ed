// Standalone tracking of a walk in a room of pillars, the real plug-in bound by its file: the
// stages follow the optimizer, the blind limit follows its last figure. The plug-in is reached
// through a forwarding environment that can fail or act in the middle of an iteration.
#include "standalone/StandaloneTracking.h"

#include "PillarsScene.h"
#include "PluginSupport.h"
#include "StandaloneFixtures.h"
#include "inertial/ForwardStep.h"

#include <kestrovanix/simmotion/FrameGenerator.h>
#include <kestrovanix/testsupport/Failure.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace {

using namespace Kestrovanix::Sim;
using namespace Kestrovanix::Zyl::Tracking;
using Kestrovanix::InterfaceContract::LongBool;
using Kestrovanix::InterfaceContract::ObjectPtr;
using Kestrovanix::Zyl::Environment::IEnvironment;
using Kestrovanix::Zyl::Environment::MarkerIndex;
using StandaloneTest::at;
using StandaloneTest::Clock;
using vec3 = KestrovanixMath::vector<float, 3>;

class ForwardingEnvironment
    : public Kestrovanix::InterfaceContract::Implements<
          ForwardingEnvironment, Kestrovanix::InterfaceContract::InterfacedObject, IEnvironment> {
public:
    explicit ForwardingEnvironment(IEnvironment inner) : _inner(std::move(inner)) {}

    std::function<void()> onMatch;
    bool failMatchByPosition = false;

    void isMutable(LongBool& m) { _inner.isMutable(m); }
    void getMarkers(std::vector<vec3>& markers) { _inner.getMarkers(markers); }
    void filterRay(const vec3& up, const vec3& ray, LongBool& keep) { _inner.filterRay(up, ray, keep); }
    void match(std::span<const vec3> rays, std::vector<MarkerIndex>& indices, KestrovanixMath::poseP3Q<float>& pose,
               LongBool& ok) {
        if (onMatch) onMatch();
        _inner.match(rays, indices, pose, ok);
    }
    void matchByPosition(std::span<const vec3> rays, const vec3& position, std::vector<MarkerIndex>& indices) {
        if (failMatchByPosition) throw std::runtime_error("lost the room");
        _inner.matchByPosition(rays, position, indices);
    }

private:
    IEnvironment _inner;
};

struct Room {
    std::size_t pillars;
    float gap;
    double maxDistance;
    double maxViewAngle;
};

const Room sparse{16, 2.0f, 4.5, 1.2};
const Room dense{40, 1.2f, 7.0, 1.5};

// A walk around a circle in the room, fed frame by frame.
struct Walk {
    explicit Walk(const Room& r)
        : room(PillarsTest::randomRoom(r.pillars, 10.0f, r.gap, 7)),
          scene(sceneOf(room, r)),
          walk(parameters()),
          frames(walk, scene, options()) {
        PillarsTest::IEnvironment pillars;
        PillarsTest::loadPlugin().createEnvironment(PillarsTest::layoutText(room, PillarsTest::Scheme::Kestrovanix()),
                                                    pillars);
        environment = ObjectPtr<ForwardingEnvironment>::create(pillars);
        tracking = ObjectPtr<StandaloneTracking>::create(environment.as<IEnvironment>(), options().sphereD);
    }

    static MarkerScene sceneOf(const std::vector<PillarsTest::DirectedPillar>& room, const Room& r) {
        MarkerScene s = OptimizerTest::pillarsScene(room);
        s.maxViewAngle = r.maxViewAngle;
        s.minDistance = 1.5;
        s.maxDistance = r.maxDistance;
        return s;
    }
    static WalkingCircle::Parameters parameters() {
        WalkingCircle::Parameters p;
        p.centre = vec3d(5.0, 1.3, 5.0);
        p.tilt = 0.05;
        return p;
    }
    static FrameGenerator::Options options() {
        FrameGenerator::Options o;
        o.middleNoise = 1e-4;
        return o;
    }

    SimulatedFrame add(bool withRays) {
        SimulatedFrame frame = frames.next();
        if (!withRays) frame.rays.clear();
        tracking->addTrackingFrame(at(frame.time), frame.rays, frame.up, frame.leap, false, false);
        ++added;
        return frame;
    }
    State step(bool withRays) {
        add(withRays);
        tracking->doIteration();
        return tracking->getState(Clock::duration(0));
    }
    // Runs with the markers in view until the pose has been trusted for a while.
    void converge() {
        for (int f = 0; f < 80; ++f) step(true);
        ASSERT_EQ(tracking->getState(Clock::duration(0)).stability.stage, 2);
    }

    std::vector<PillarsTest::DirectedPillar> room;
    MarkerScene scene;
    WalkingCircle walk;
    FrameGenerator frames;
    ObjectPtr<ForwardingEnvironment> environment;
    ObjectPtr<StandaloneTracking> tracking;
    int added = 0;
};

float secondsBetween(std::int64_t from, std::int64_t to) {
    return static_cast<float>(to - from) / 1e7f;
}

// Until the pose is first trusted the stage is 1, and it is 2 from the first valid iteration on.
void expectStageFollowsValidity(Walk& w, int frames) {
    for (int f = 0; f < frames; ++f) {
        const State s = w.step(true);
        const OptimizerStatus status = w.tracking->getOptimizerStatus();
        ASSERT_EQ(s.stability.stage, status.valid ? 2 : 1) << f;
        if (status.valid) return;
    }
    FAIL() << "the pose was never trusted";
}

// Blind from the loss, the value falling as the limit set by the last figure runs out; stage 1
// on the first iteration past it. With regainAfter, the markers come back after that many
// blind iterations instead.
void loseTheMarkers(Walk& w, int regainAfter) {
    float lastValue = 0.0f;
    State s;
    do {
        lastValue = w.tracking->getState(Clock::duration(0)).stability.value;
        s = w.step(false);
    } while (s.stability.stage == 2);
    ASSERT_EQ(s.stability.stage, 3);
    EXPECT_EQ(s.stability.value, 1.0f);
    const float limit = 3.0f * std::min(1.0f, lastValue);
    const std::int64_t blindStart = w.tracking->getOptimizerStatus().stateTime;

    for (int blind = 1; blind < 400; ++blind) {
        if (blind == regainAfter) {
            const State back = w.step(true);
            EXPECT_EQ(back.stability.stage, w.tracking->getOptimizerStatus().valid ? 2 : 3);
            return;
        }
        s = w.step(false);
        const OptimizerStatus status = w.tracking->getOptimizerStatus();
        const float elapsed = secondsBetween(blindStart, status.stateTime);
        if (elapsed > limit) {
            ASSERT_EQ(s.stability.stage, 1) << blind;
            // Nothing queued: the held position is the optimizer's, and the read-out starts there.
            EXPECT_EQ(s.pose.position, status.state.position);
            w.tracking->doIteration();
            const OptimizerStatus held = w.tracking->getOptimizerStatus();
            EXPECT_EQ(held.state.position, status.state.position);
            EXPECT_EQ(held.state.velocity, vec3());
            return;
        }
        ASSERT_EQ(s.stability.stage, 3) << blind;
        EXPECT_NEAR(s.stability.value, 1.0f - elapsed / limit, 1e-6f) << blind;
    }
    FAIL() << "the blind limit never ran out";
}

TEST(PillarsStages, FollowTheOptimizerThroughLossAndRegain) {
    struct Case {
        const char* name;
        Room room;
        int regainAfter;  // 0: wait for stage 1
    };
    // The sparse room's figure stays below 1, the dense room's goes above.
    const Case cases[] = {{"sparse, back from stage 1", sparse, 0}, {"dense, back from stage 3", dense, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Walk w(c.room);
        EXPECT_EQ(w.step(true).stability.stage, 1);
        expectStageFollowsValidity(w, 80);
        w.converge();
        const State s = w.tracking->getState(Clock::duration(0));
        EXPECT_EQ(s.stability.value, w.tracking->getOptimizerStatus().quality);
        const TruthSample truth = w.walk.at(w.frames.timeOf(w.added));
        EXPECT_LT(KestrovanixMath::norm(s.pose.position - KestrovanixMath::vectorCast<float>(truth.position)), 0.005f);
        EXPECT_EQ(c.room.pillars == dense.pillars, s.stability.value >= 1.0f);

        loseTheMarkers(w, c.regainAfter);
        if (c.regainAfter == 0) expectStageFollowsValidity(w, 100);
    }
}

// Frames still queued when the blind limit runs out are dead-reckoned into the held position
// and leave the queue. Here each iteration's matching queues the next frame, so that the data
// time is always a queued frame's end.
TEST(PillarsStages, TheBlindEndCarriesTheQueuedFramesIntoTheHeldPosition) {
    Walk w(sparse);
    w.converge();
    float lastValue = 0.0f;
    State s;
    do {
        lastValue = w.tracking->getState(Clock::duration(0)).stability.value;
        s = w.step(false);
    } while (s.stability.stage == 2);
    const float limit = 3.0f * std::min(1.0f, lastValue);
    const std::int64_t blindStart = w.tracking->getOptimizerStatus().stateTime;

    SimulatedFrame queued = w.add(false);
    w.environment->onMatch = [&] { queued = w.add(false); };
    for (int blind = 0; blind < 400; ++blind) {
        w.tracking->doIteration();
        s = w.tracking->getState(Clock::duration(0));
        const OptimizerStatus status = w.tracking->getOptimizerStatus();
        const float elapsed =
            secondsBetween(blindStart, queued.time + TrackingExtrapolator::ticksOf(queued.leap.dt).count());
        if (elapsed > limit) {
            ASSERT_EQ(s.stability.stage, 1) << blind;
            OptimizerState expected = status.state;
            forwardStep(expected, queued.leap);
            w.environment->onMatch = nullptr;
            w.tracking->doIteration();
            const OptimizerStatus after = w.tracking->getOptimizerStatus();
            // Nothing left to consume: the queue was emptied.
            EXPECT_EQ(after.iterationCount, status.iterationCount);
            EXPECT_EQ(after.state.position, expected.position);
            return;
        }
        ASSERT_EQ(s.stability.stage, 3) << blind;
        EXPECT_NEAR(s.stability.value, 1.0f - elapsed / limit, 1e-6f) << blind;
    }
    FAIL() << "the blind limit never ran out";
}

// A worker far behind (here 50 frames, a second of data, where the extrapolator keeps 32
// leaps): the read-out is still carried to the newest data, through the frames it has not taken.
TEST(PillarsStages, AWorkerFarBehindIsReadOutAtTheNewestData) {
    Walk w(sparse);
    w.converge();
    for (int f = 0; f < 50; ++f) w.add(true);
    const TruthSample truth = w.walk.at(w.frames.timeOf(w.added));
    const auto off = [&](const State& s) {
        return KestrovanixMath::norm(s.pose.position - KestrovanixMath::vectorCast<float>(truth.position));
    };
    const State behind = w.tracking->getState(Clock::duration(0));
    EXPECT_EQ(behind.stability.stage, 2);
    EXPECT_LT(off(behind), 0.005f);
    EXPECT_LT(PillarsTest::angleBetween(behind.pose.rotation, KestrovanixMath::quaternionCast<float>(truth.rotation)),
              0.001f);

    // Caught up in one batch, it reads out the same place.
    w.tracking->doIteration();
    EXPECT_LT(off(w.tracking->getState(Clock::duration(0))), 0.005f);
}

// The optimizer publishes a failed step as not valid; the stages follow it before the error
// reaches the caller.
TEST(PillarsStages, AFailedOptimizerStepStillMovesTheStages) {
    Walk w(sparse);
    w.converge();
    w.environment->failMatchByPosition = true;
    w.add(true);
    const IStandaloneTracking face = w.tracking.as<IStandaloneTracking>();
    const auto [code, message] = KxTest::failureOf([&] { face.doIteration(); });
    EXPECT_EQ(code, 0x80004005u);
    EXPECT_EQ(message, "lost the room");
    EXPECT_FALSE(w.tracking->getOptimizerStatus().valid);
    EXPECT_EQ(w.tracking->getState(Clock::duration(0)).stability.stage, 3);

    w.environment->failMatchByPosition = false;
    int stage = 3;
    for (int f = 0; f < 50 && stage != 2; ++f) stage = w.step(true).stability.stage;
    EXPECT_EQ(stage, 2);
}

// Losing the pose right on the iteration that first trusted it leaves no figure of a stage-2
// iteration: no blind time at all. With no new data the elapsed time is 0 too, and the stage
// stays blind with nothing left; the next data ends it.
TEST(PillarsStages, NoBlindTimeWithoutAStageTwoFigure) {
    Walk w(sparse);
    EXPECT_EQ(w.step(true).stability.stage, 1);
    expectStageFollowsValidity(w, 80);
    w.environment->failMatchByPosition = true;
    w.add(true);
    EXPECT_THROW(w.tracking->doIteration(), std::exception);
    w.environment->failMatchByPosition = false;
    State s = w.tracking->getState(Clock::duration(0));
    EXPECT_EQ(s.stability.stage, 3);
    EXPECT_EQ(s.stability.value, 1.0f);

    w.tracking->doIteration();
    s = w.tracking->getState(Clock::duration(0));
    EXPECT_EQ(s.stability.stage, 3);
    EXPECT_EQ(s.stability.value, 0.0f);

    // New data: out of the blind stage, whichever way the optimizer went.
    s = w.step(false);
    EXPECT_EQ(s.stability.stage, w.tracking->getOptimizerStatus().valid ? 2 : 1);
}

}  // namespace
