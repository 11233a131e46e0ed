// Standalone tracking over a scripted environment that never gives a pose: the stages before
// the optics, the read-outs, the contract face and the three threads.
#include "standalone/StandaloneTracking.h"

#include "OptimizerFixtures.h"

#include <kestrovanix/testsupport/Eventually.h>
#include <kestrovanix/testsupport/Failure.h>

#include "StandaloneFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace {

using namespace OptimizerTest;
using StandaloneTest::at;
using StandaloneTest::Clock;

const vec3 upY(0.0f, 1.0f, 0.0f);
// Compared exactly below, so it has to match to the last bit the position that stage 0 gives the
// tracker.
const vec3 initialPosition(0.0f, 1.68f, 0.0f);

// Normalizes the direction, so callers can write rough vectors and still hand over unit rays.
OpticRay opticAlong(const vec3& direction) {
    OpticRay ray;
    ray.ray = KestrovanixMath::normalized(direction);
    ray.size = 1.0f;
    return ray;
}

const std::vector<OpticRay> twoRays = {opticAlong({0.1f, 0.2f, 1.0f}), opticAlong({-0.3f, 0.0f, 1.0f})};

// A 20 ms leap turning at the given body spin, at rest otherwise (the specific force holds
// the tracker up).
InertialLeap<float> leapWithSpin(const vec3& spin, float dt = 0.02f) {
    // The upward speed g·dt and the rise g·dt²/2 cancel gravity over the leap: for 0.02 s they are
    // 0.1962 m/s and 0.001962 m. Change one without the other and a tracker meant to rest starts
    // to drift.
    InertialLeap<float> leap;
    leap.dt = dt;
    leap.dq = KestrovanixMath::quaternionFromRotationVector(spin * dt);
    leap.dv = vec3(0.0f, 9.81f * dt, 0.0f);
    leap.dp = vec3(0.0f, 4.905f * dt * dt, 0.0f);
    return leap;
}

// A tracker over the scripted environment plus the time line of its frames. Adding only queues
// data; a test has to call doIteration itself, which lets it choose what is still queued when it
// reads out.
struct Rig {
    ObjectPtr<ScriptedEnvironment> environment = ObjectPtr<ScriptedEnvironment>::create();
    ObjectPtr<StandaloneTracking> tracking;
    // Start of the next frame in 100 ns ticks, which is also the end of the last one. Incomplete
    // leaps are added at this time so that they continue the queued frames.
    std::int64_t next = 0;

    Rig() {
        environment->markers = {vec3(1.0f, 1.0f, 3.0f), vec3(-1.0f, 1.5f, 3.0f), vec3(0.0f, 2.0f, 4.0f)};
        tracking = ObjectPtr<StandaloneTracking>::create(environment.as<IEnvironment>(), sphereD);
    }
    // Frames follow each other without gaps.
    void add(const vec3& up = upY, const InertialLeap<float>& leap = leapWithSpin(vec3())) {
        // The frame is stamped with its start, and only then does the time line move on by the
        // leap's length: 0.02 s gives 200000 ticks.
        tracking->addTrackingFrame(at(next), twoRays, up, leap, false, false);
        next += TrackingExtrapolator::ticksOf(leap.dt).count();
    }
};

void expectInitial(const State& s) {
    EXPECT_EQ(s.stability.stage, 0);
    EXPECT_EQ(s.stability.value, 0.0f);
    EXPECT_EQ(s.pose.position, initialPosition);
    EXPECT_EQ(s.pose.rotation, quat::identity());
    EXPECT_EQ(s.velocity, vec3());
    EXPECT_EQ(s.localAngularVelocity, vec3());
}

// Exact equality, so both states must be read with no iteration or new data between them.
void expectSame(const State& a, const State& b) {
    EXPECT_EQ(a.pose, b.pose);
    EXPECT_EQ(a.velocity, b.velocity);
    EXPECT_EQ(a.localAngularVelocity, b.localAngularVelocity);
    EXPECT_EQ(a.stability.stage, b.stability.stage);
    EXPECT_EQ(a.stability.value, b.stability.value);
}

// Compares component by component, so q and -q count as different although they are the same
// rotation. Expected values need the sign that the tracker produces.
void expectNear(const quat& a, const quat& b) {
    EXPECT_NEAR(a.x, b.x, 1e-6f);
    EXPECT_NEAR(a.y, b.y, 1e-6f);
    EXPECT_NEAR(a.z, b.z, 1e-6f);
    EXPECT_NEAR(a.w, b.w, 1e-6f);
}

// Turns the measured up into the room, where the y of a unit vector is the cosine of its angle to
// +Y. The min is needed because rounding can lift y just above 1, and acos would then return NaN.
float angleToUp(const quat& rotation, const vec3& bodyUp) {
    return std::acos(std::min(1.0f, KestrovanixMath::mul(rotation, KestrovanixMath::normalized(bodyUp)).y()));
}

TEST(StandaloneTracking, AnswersTheInitialStateBeforeAnyFrame) {
    Rig rig;
    // Iterating with an empty queue must leave stage 0 alone, and so must an incomplete leap that
    // has no frame before it.
    rig.tracking->doIteration();
    rig.tracking->addIncompleteLeap(at(0), leapWithSpin(vec3(1.0f, 0.0f, 0.0f)));
    rig.tracking->doIteration();
    // One second back, now, 50 ms and the largest accepted duration: none of them may move a state
    // that has no data to extrapolate from.
    for (const std::int64_t d :
         {std::int64_t{-10000000}, std::int64_t{0}, std::int64_t{500000}, StandaloneTracking::durationLimit}) {
        expectInitial(rig.tracking->getState(Clock::duration(d)));
        expectInitial(rig.tracking->getExtrapolatedState(Clock::duration(d)));
    }
}

// Stage 0 turns the newest up onto +Y and places the tracker at the initial position, without
// running the optimizer; the optimizer then runs from stage 1 on.
TEST(StandaloneTracking, TheFirstFrameGivesTheOrientationFromItsUp) {
    struct Case {
        vec3 up;
        quat expected;
    };
    const vec3 tilted = KestrovanixMath::normalized(vec3(0.3f, 0.9f, -0.2f));
    // The second up has length 2.5 and still expects the identity, so only the direction may
    // count. For the third, opposite to +Y, infinitely many axes give a half turn, and the test
    // pins the choice to X.
    const Case cases[] = {
        {upY, quat::identity()},
        {vec3(0.0f, 2.5f, 0.0f), quat::identity()},
        // Straight down: the half turn about X.
        {vec3(0.0f, -1.0f, 0.0f), quat{1.0f, 0.0f, 0.0f, 0.0f}},
        {tilted, KestrovanixMath::normalized(KestrovanixMath::quaternionFromToNn(tilted, KestrovanixMath::UnitY{}))}};
    for (const Case& c : cases) {
        Rig rig;
        rig.add(c.up);
        // Queuing the frame changes nothing yet; the stage moves only in doIteration.
        EXPECT_EQ(rig.tracking->getState(Clock::duration(0)).stability.stage, 0);
        rig.tracking->doIteration();
        const OptimizerStatus status = rig.tracking->getOptimizerStatus();
        EXPECT_EQ(status.iterationCount, 0u);
        expectNear(status.state.rotation, c.expected);
        EXPECT_EQ(status.state.position, initialPosition);
        const State s = rig.tracking->getState(Clock::duration(0));
        EXPECT_EQ(s.stability.stage, 1);
        EXPECT_EQ(s.stability.value, 0.0f);
        // The stage-1 read-out has to keep the alignment too, whatever rotation was listed as
        // expected. The up is normalized first since one case is not of unit length.
        const vec3 up = KestrovanixMath::mul(s.pose.rotation, KestrovanixMath::normalized(c.up));
        EXPECT_NEAR(up.y(), 1.0f, 1e-5f);

        // Stage 1 without a pose: the position is held and the velocity dropped.
        rig.tracking->doIteration();
        const OptimizerStatus after = rig.tracking->getOptimizerStatus();
        EXPECT_EQ(after.iterationCount, 1u);
        EXPECT_EQ(after.state.position, initialPosition);
        EXPECT_EQ(after.state.velocity, vec3());
        EXPECT_EQ(rig.tracking->getState(Clock::duration(0)).stability.stage, 1);
    }
}

// Frames queued since the last iteration move the stage-1 read-out, each pulling it a step
// toward the measured up; the optimizer's own state is not tilted.
TEST(StandaloneTracking, StageOneReadOutCarriesQueuedFramesWithTheTiltCorrection) {
    Rig rig;
    rig.add();
    // The first iteration only leaves stage 0 and the second is the first to run the optimizer.
    // After both, the queue holds nothing, and q0 is a clean base for the frames added next.
    rig.tracking->doIteration();
    rig.tracking->doIteration();
    const quat q0 = rig.tracking->getOptimizerStatus().state.rotation;

    const vec3 measuredUp = KestrovanixMath::normalized(vec3(0.2f, 1.0f, -0.1f));
    rig.add(measuredUp, leapWithSpin(vec3()));
    // Zero duration asks for the newest data itself, so what differs from q0 comes from the queued
    // frame and not from predicting ahead.
    State s = rig.tracking->getExtrapolatedState(Clock::duration(0), Clock::duration(0));
    // The vector part of c is 0.01 times the cross product of u and +Y, a small turn that brings u
    // upright. With q0 the identity, u is about (0.195, 0.976, -0.098) and c about (0.00098, 0,
    // 0.00195, 1): some 0.0044 rad of a 0.22 rad tilt, or 2% per frame.
    const vec3 u = KestrovanixMath::mul(q0, measuredUp);
    const quat c = KestrovanixMath::normalized(quat{-0.01f * u.z(), 0.0f, 0.01f * u.x(), 1.0f});
    // The correction multiplies from the left because u and its axis are in room coordinates.
    expectNear(s.pose.rotation, c * q0);
    // From the held position, carried through the frame's leap by the extrapolator.
    EXPECT_NEAR(s.pose.position.x(), 0.0f, 1e-4f);
    EXPECT_NEAR(s.pose.position.y(), 1.68f, 1e-4f);
    EXPECT_NEAR(s.pose.position.z(), 0.0f, 1e-4f);
    EXPECT_EQ(s.stability.stage, 1);

    float angle = angleToUp(s.pose.rotation, measuredUp);
    // No iteration runs here, so the queue grows from one frame to four and each read-out applies
    // one more correction. The angle must shrink strictly every time.
    for (int k = 0; k < 3; ++k) {
        rig.add(measuredUp, leapWithSpin(vec3()));
        s = rig.tracking->getExtrapolatedState(Clock::duration(0), Clock::duration(0));
        const float now = angleToUp(s.pose.rotation, measuredUp);
        EXPECT_LT(now, angle) << k;
        angle = now;
    }
    // Exact on purpose: read-outs work on a copy, and the tilt correction must not leak into the
    // optimizer's rotation.
    EXPECT_EQ(rig.tracking->getOptimizerStatus().state.rotation, q0);
}

// A queued frame that turns is carried once: by the dead reckoning, not again by the extrapolator.
TEST(StandaloneTracking, StageOneReadOutTurnsThroughQueuedFramesOnce) {
    Rig rig;
    rig.add();
    rig.tracking->doIteration();
    rig.tracking->doIteration();
    const quat q0 = rig.tracking->getOptimizerStatus().state.rotation;

    // About up, so that the tilt correction leaves it alone: 0.02 rad in 20 ms.
    const InertialLeap<float> turn = leapWithSpin(vec3(0.0f, 1.0f, 0.0f));
    rig.add(upY, turn);
    const State s = rig.tracking->getExtrapolatedState(Clock::duration(0), Clock::duration(0));
    ASSERT_EQ(s.stability.stage, 1);
    // The leap's turn is in body axes and so multiplies from the right, unlike the tilt
    // correction.
    expectNear(s.pose.rotation, q0 * turn.dq);
    // Carrying the frame a second time would give 0.04 rad.
    EXPECT_NEAR(angleBetween(s.pose.rotation, q0), 0.02f, 1e-4f);

    // The next frame's progress still moves it on from there.
    rig.tracking->addIncompleteLeap(at(rig.next), leapWithSpin(vec3(0.0f, 1.0f, 0.0f), 0.004f));
    // The incomplete leap starts where the queued frame ends and adds 4 ms at 1 rad/s: 0.02 +
    // 0.004 = 0.024 rad.
    const State later = rig.tracking->getExtrapolatedState(Clock::duration(0), Clock::duration(0));
    EXPECT_NEAR(angleBetween(later.pose.rotation, q0), 0.024f, 1e-4f);
}

// A varying spin so that windows of different lengths measure different rates.
Rig spinningRig() {
    Rig rig;
    rig.add();
    rig.tracking->doIteration();
    // The spin about Y grows from 0.2 to 2 rad/s, and the incomplete leap after the loop jumps to
    // 3. At a constant spin all windows would measure the same rate, and the window comparisons
    // could not tell them apart.
    for (int k = 1; k <= 10; ++k) {
        rig.add(upY, leapWithSpin(vec3(0.0f, 0.2f * static_cast<float>(k), 0.1f)));
        rig.tracking->doIteration();
    }
    rig.tracking->addIncompleteLeap(at(rig.next), leapWithSpin(vec3(0.0f, 3.0f, 0.1f), 0.006f));
    return rig;
}

TEST(StandaloneTracking, LookBacksAndWindowsOfTheShortForms) {
    const Rig rig = spinningRig();
    StandaloneTracking& t = *rig.tracking;
    // getState ignores the sign of its duration and uses the size as the window for measuring the
    // rate: 500000 ticks either way is a read-out at time 0 over 50 ms.
    const State back = t.getState(Clock::duration(-500000));
    expectSame(back, t.getState(Clock::duration(500000)));
    expectSame(back, t.getExtrapolatedState(Clock::duration(0), Clock::duration(500000)));
    // Guards the comparisons above, which would also hold if all the rates were simply zero.
    EXPECT_NE(back.localAngularVelocity, vec3());

    // With one argument, a look back takes the fixed lookBackWindow. The inequality below shows
    // that the window is not the 20 ms looked back, whereas a prediction ahead, checked last, does
    // use its own duration as window.
    const State lookBack = t.getExtrapolatedState(Clock::duration(-200000));
    expectSame(lookBack, t.getExtrapolatedState(Clock::duration(-200000), StandaloneTracking::lookBackWindow));
    EXPECT_NE(lookBack.localAngularVelocity,
              t.getExtrapolatedState(Clock::duration(-200000), Clock::duration(200000)).localAngularVelocity);
    expectSame(t.getExtrapolatedState(Clock::duration(300000)),
               t.getExtrapolatedState(Clock::duration(300000), Clock::duration(300000)));
}

TEST(StandaloneTracking, AnswersEverySlotOfItsFace) {
    Rig rig;
    const IStandaloneTracking face = rig.tracking.as<IStandaloneTracking>();
    ASSERT_TRUE(face);
    EXPECT_TRUE(rig.tracking.as<ITrackingOptimizer>());
    IEnvironment environment;
    face.getEnvironment(environment);
    EXPECT_TRUE(environment);
    ITrackingOptimizerHistory history;
    face.getHistory(history);
    ASSERT_TRUE(history);

    // The caller's rays may change once the call returns.
    std::vector<OpticRay> rays = twoRays;
    face.addTrackingFrame(std::int64_t{0}, std::span<const OpticRay>(rays), upY, leapWithSpin(vec3()), LongBool(false),
                          LongBool(false));
    // Overwrites the caller's buffer before any iteration has read the frame. The stored rays must
    // still equal twoRays below, which holds only if the call copied them.
    rays.assign(2, opticAlong({0.0f, 1.0f, 0.0f}));
    face.addIncompleteLeap(std::int64_t{200000}, leapWithSpin(vec3(0.0f, 1.0f, 0.0f), 0.004f));
    face.doIteration();
    // Two iterations, but the count is 1: the first one set the orientation without the optimizer.
    face.doIteration();
    OptimizerStatus status;
    face.getOptimizerStatus(status);
    EXPECT_EQ(status.iterationCount, 1u);
    std::vector<HistoryRay> stored;
    history.getFrameRaysAt(0, stored);
    // Stops the test here on a wrong size, since the next lines index both elements.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].optic.ray, twoRays[0].ray);
    EXPECT_EQ(stored[1].optic.ray, twoRays[1].ray);

    State s;
    face.getState(std::int64_t{-100000}, s);
    expectSame(s, rig.tracking->getState(Clock::duration(100000)));
    EXPECT_EQ(s.stability.stage, 1);
    face.getExtrapolatedState(std::int64_t{100000}, s);
    expectSame(s, rig.tracking->getExtrapolatedState(Clock::duration(100000)));
    // The limit itself is accepted; one tick beyond it, tried below on the negative side, is
    // refused. The smallest 64-bit value is tried as well because it has no positive counterpart,
    // so a range check that negates it first would overflow.
    face.getExtrapolatedState(StandaloneTracking::durationLimit, s);
    EXPECT_EQ(s.stability.stage, 1);

    for (const std::int64_t d : {std::int64_t{100'000'000'000'000}, -StandaloneTracking::durationLimit - 1,
                                 std::numeric_limits<std::int64_t>::min()}) {
        // Slot 9 stands for getState and slot 10 for getExtrapolatedState; both must refuse with
        // the same code, E_INVALIDARG, and the same text.
        for (int slot = 9; slot <= 10; ++slot) {
            const auto [code, message] = KxTest::failureOf([&] {
                State out;
                if (slot == 9)
                    face.getState(d, out);
                else
                    face.getExtrapolatedState(d, out);
            });
            EXPECT_EQ(code, 0x80070057u) << slot << " " << d;
            EXPECT_EQ(message, "duration: out of range");
        }
    }
}

// What the optimizer's face refuses is refused here too, and reaches neither the optimizer nor
// the extrapolator.
TEST(StandaloneTracking, RefusesTheFramesTheOptimizerRefuses) {
    Rig rig;
    const IStandaloneTracking face = rig.tracking.as<IStandaloneTracking>();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        vec3 up;
        float dt;
        const char* message;
    };
    const char* const notFinite = "leap.dt: must be finite and not negative";
    const char* const tooLong = "leap.dt: must be at most 1e6 seconds";
    // Infinity expects the not-finite message and not the too-long one, so finiteness has to be
    // tested before the upper bound.
    const Case cases[] = {{vec3(nan, 1.0f, 0.0f), 0.02f, "up: must be finite and not zero"},
                          {vec3(), 0.02f, "up: must be finite and not zero"},
                          {upY, std::numeric_limits<float>::infinity(), notFinite},
                          {upY, nan, notFinite},
                          {upY, -0.01f, notFinite},
                          {upY, 1.0001e6f, tooLong},
                          {upY, std::numeric_limits<float>::max(), tooLong}};
    for (const Case& c : cases) {
        InertialLeap<float> leap;
        leap.dt = c.dt;
        const auto [code, message] = KxTest::failureOf([&] {
            face.addTrackingFrame(std::int64_t{0}, std::span<const OpticRay>(twoRays), c.up, leap, LongBool(false),
                                  LongBool(false));
        });
        EXPECT_EQ(code, 0x80070057u) << c.message;
        EXPECT_EQ(message, c.message);
        // The first two cases fail by their up, which an incomplete leap does not have, and their
        // 0.02 s is valid there.
        if (c.up != upY) continue;
        // The incomplete leap's slot refuses the same durations.
        const auto [leapCode, leapMessage] = KxTest::failureOf([&] { face.addIncompleteLeap(std::int64_t{0}, leap); });
        EXPECT_EQ(leapCode, 0x80070057u) << c.dt;
        EXPECT_EQ(leapMessage, c.message);
    }
    // Had any refused frame been queued, this iteration would have left stage 0.
    face.doIteration();
    expectInitial(rig.tracking->getState(Clock::duration(0)));

    // The longest leap is taken, and read out without a fault.
    InertialLeap<float> longest = leapWithSpin(vec3(), 1e6f);
    face.addTrackingFrame(std::int64_t{0}, std::span<const OpticRay>(twoRays), upY, longest, LongBool(false),
                          LongBool(false));
    face.addIncompleteLeap(std::int64_t{10'000'000'000'000}, longest);
    face.doIteration();
    EXPECT_EQ(rig.tracking->getState(Clock::duration(0)).stability.stage, 1);
}

// One thread adds frames and incomplete leaps, one iterates, one reads.
TEST(StandaloneTracking, RunsWithProducerWorkerAndReaderThreads) {
    Rig rig;
    constexpr int frames = 200;
    std::atomic<bool> stop = false;
    // The threads share the tracker without a lock of their own; rig.next is touched by the
    // producing thread alone.
    std::thread worker([&] {
        while (!stop) rig.tracking->doIteration();
    });
    std::thread reader([&] {
        while (!stop) {
            const State s = rig.tracking->getExtrapolatedState(Clock::duration(100000));
            EXPECT_TRUE(KestrovanixMath::isFinite(s.pose.position));
        }
    });
    for (int k = 0; k < frames; ++k) {
        const InertialLeap<float> leap = leapWithSpin(vec3(0.0f, 0.5f, 0.0f));
        // Reports 4, 8, 12 and 16 ms of progress, all from the same start, before the whole 20 ms
        // frame is added and the start moves on.
        for (int part = 1; part < 5; ++part) {
            rig.tracking->addIncompleteLeap(at(rig.next), leapWithSpin(vec3(0.0f, 0.5f, 0.0f), 0.004f * part));
        }
        rig.add(upY, leap);
    }
    // Frame k starts at k times 200000 ticks, so the last of the 200 is recognized by 39800000.
    // Waiting for it shows that the worker has taken the whole queue.
    const bool consumed = KxTest::eventually(
        [&] { return rig.tracking->getOptimizerStatus().frameTime == std::int64_t{frames - 1} * 200000; });
    // Set whether or not the wait succeeded, and the result is checked only after both joins:
    // destroying a thread that is still joinable would terminate the program.
    stop = true;
    worker.join();
    reader.join();
    EXPECT_TRUE(consumed);
    EXPECT_EQ(rig.tracking->getState(Clock::duration(0)).stability.stage, 1);
}

}  // namespace
