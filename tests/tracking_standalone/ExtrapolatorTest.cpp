/*
 * Checks the extrapolator on a synthetic history of leaps with constant body spin and
 * acceleration, where the right answer can be worked out separately. Complete and incomplete leaps
 * build the history; a state known at one time is then carried to a target time, and the spin is
 * measured over a window. Expected states come from applying forwardStep to the same leaps, or
 * from walking there and back. Times are ticks of 100 ns, so a leap of 20 ms spans 200000.
 */
#include "standalone/TrackingExtrapolator.h"

#include "inertial/ForwardStep.h"

#include "StandaloneFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

using namespace Kestrovanix::Zyl::Tracking;
using StandaloneTest::at;
using StandaloneTest::Clock;
using vec3 = TrackingExtrapolator::vec3;
using quat = TrackingExtrapolator::quat;

// A leap of constant body spin and constant body acceleration; the bias derivatives are
// filled so that a bias shows.
InertialLeap<float> spinningLeap(float dt, const vec3& spin = vec3(0.3f, -0.8f, 0.5f),
                                 const vec3& acceleration = vec3(0.2f, 9.9f, -0.4f)) {
    // The deltas are in the body frame and start from rest: for dt = 0.02 the default y
    // acceleration of 9.9 gives dv = 0.198 and dp = 0.00198.
    InertialLeap<float> leap;
    leap.dt = dt;
    leap.dq = KestrovanixMath::quaternionFromRotationVector(spin * dt);
    leap.dv = acceleration * dt;
    leap.dp = acceleration * (0.5f * dt * dt);
    // The entries differ from one another, so a mixed-up index changes the result once a bias is
    // applied. They scale with dt, so a leap of no duration has none.
    for (std::size_t i = 0; i < 9; ++i) {
        leap.Jp.elements[i] = 0.01f * static_cast<float>(i) * dt;
        leap.Jv.elements[i] = -0.02f * static_cast<float>(i) * dt;
    }
    return leap;
}

// Every field is nonzero, so a step that drops the velocity, the rotation or the bias gives a
// visibly different state.
OptimizerState someState() {
    OptimizerState s;
    s.position = vec3(1.0f, 1.5f, -2.0f);
    s.rotation = KestrovanixMath::quaternionFromRotationVector(vec3(0.1f, 0.7f, -0.2f));
    s.velocity = vec3(0.4f, 0.1f, -0.3f);
    s.accelerometerBias = vec3(0.01f, -0.02f, 0.005f);
    return s;
}

// Leaps of 20 ms from time 0.
TrackingExtrapolator history(int leaps, std::uint64_t capacity = 32) {
    // The leaps join without gaps: leap k covers k * 200000 up to (k + 1) * 200000, and the
    // history ends at leaps * 200000.
    TrackingExtrapolator e(capacity);
    for (int k = 0; k < leaps; ++k) e.addCompleteLeap(at(k * 200000), spinningLeap(0.02f));
    return e;
}

// Leaves the accelerometer bias out. The rotations are compared by the size of their dot product,
// because q and -q are the same rotation. That product falls off with the square of the angle, so
// a tolerance of 1e-5 still admits about 0.009 rad.
void expectNear(const OptimizerState& a, const OptimizerState& b, float tolerance) {
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(a.position[i], b.position[i], tolerance) << i;
        EXPECT_NEAR(a.velocity[i], b.velocity[i], tolerance) << i;
    }
    EXPECT_NEAR(std::abs(KestrovanixMath::dot(a.rotation, b.rotation)), 1.0f, tolerance);
}

bool finite(const OptimizerState& s, const vec3& w) {
    return KestrovanixMath::isFinite(s.position) && KestrovanixMath::isFinite(s.velocity) &&
           KestrovanixMath::isFinite(s.rotation) && KestrovanixMath::isFinite(w);
}

TEST(TrackingExtrapolator, KeepsCapacityCompletePointsAndOneIncomplete) {
    // Four leaps go into three places, so the one at time 0 is dropped and the oldest left starts
    // at 200000.
    TrackingExtrapolator e = history(4, 3);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].time, at(200000));

    // An incomplete leap takes a place beyond the capacity and pushes nothing out; a second report
    // for the same interval replaces the first.
    e.addIncompleteLeap(at(800000), spinningLeap(0.005f));
    EXPECT_EQ(e.size(), 4u);
    EXPECT_TRUE(e.lastLeapIncomplete());
    e.addIncompleteLeap(at(800000), spinningLeap(0.01f));
    EXPECT_EQ(e.size(), 4u);
    EXPECT_EQ(e[3].leap.dt, 0.01f);
    Clock::time_point from, to;
    e.getHistoryTimeRange(from, to);
    EXPECT_EQ(from, at(200000));
    // The range runs to the end of the incomplete leap, not to its start: 800000 plus 10 ms is
    // 900000.
    EXPECT_EQ(to, at(800000 + static_cast<std::int64_t>(0.01f * 1e7f)));

    // The complete leap replaces the progress of its interval and pushes the oldest out.
    e.addCompleteLeap(at(800000), spinningLeap(0.02f));
    EXPECT_EQ(e.size(), 3u);
    EXPECT_FALSE(e.lastLeapIncomplete());
    EXPECT_EQ(e[0].time, at(400000));
    EXPECT_EQ(e[2].leap.dt, 0.02f);

    EXPECT_THROW(TrackingExtrapolator(0), std::invalid_argument);
}

TEST(TrackingExtrapolator, FitsWindowsIntoTheRange) {
    // A window that sticks out is shifted and keeps its length, so 80..110 becomes 100..130. One
    // longer than the range shrinks to the range itself, and an empty one inside it stays empty.
    struct Case {
        std::int64_t start, end, expectedStart, expectedEnd;
    };
    // Range [100, 200].
    const Case cases[] = {{120, 150, 120, 150}, {80, 110, 100, 130}, {180, 230, 150, 200},
                          {50, 250, 100, 200},  {90, 300, 100, 200}, {150, 150, 150, 150}};
    for (const Case& c : cases) {
        Clock::time_point start = at(c.start), end = at(c.end);
        TrackingExtrapolator::fitTimeRange(start, end, at(100), at(200));
        EXPECT_EQ(start, at(c.expectedStart)) << c.start << ".." << c.end;
        EXPECT_EQ(end, at(c.expectedEnd)) << c.start << ".." << c.end;
    }
}

TEST(TrackingExtrapolator, FindsThePointHoldingATime) {
    // A point holds its start but not its end, so 399999 belongs to point 1 and 400000 to point 2.
    // Times past the end go to the newest point. A time before the oldest gives size(), here 3,
    // which for an empty history is 0.
    const TrackingExtrapolator e = history(3);
    EXPECT_EQ(e.findCurrentFrame(at(-1)), 3u);
    EXPECT_EQ(e.findCurrentFrame(at(0)), 0u);
    EXPECT_EQ(e.findCurrentFrame(at(399999)), 1u);
    EXPECT_EQ(e.findCurrentFrame(at(400000)), 2u);
    EXPECT_EQ(e.findCurrentFrame(at(9000000)), 2u);
    EXPECT_EQ(TrackingExtrapolator(1).findCurrentFrame(at(0)), 0u);
}

// A state at a point's start is not moved by the rewind, and a target on a point's start is
// reached through whole leaps only, exactly as the forward step carries it.
TEST(TrackingExtrapolator, ReachesATargetInsideTheHistoryExactly) {
    const TrackingExtrapolator e = history(5);
    OptimizerState state = someState(), expected = someState();
    forwardStep(expected, e[1].leap);
    forwardStep(expected, e[2].leap);
    vec3 w;
    // The state is valid at 200000, the start of point 1, and the target is the end of point 2, so
    // exactly leaps 1 and 2 apply. No leap is split, which is why the results can be compared with
    // == instead of a tolerance.
    e.extrapolateState(at(600000), Clock::duration(100000), at(200000), state, w);
    EXPECT_EQ(state.position, expected.position);
    EXPECT_EQ(state.velocity, expected.velocity);
    EXPECT_EQ(state.rotation, expected.rotation);
}

// Past the end: the walk takes every leap, then constant velocity and the measured spin.
TEST(TrackingExtrapolator, ContinuesPastTheEndWithTheMeasuredSpin) {
    const vec3 spin(0.3f, -0.8f, 0.5f);
    const TrackingExtrapolator e = history(10);
    OptimizerState state = someState(), walked = someState();
    for (std::size_t k = 0; k < e.size(); ++k) forwardStep(walked, e[k].leap);
    vec3 w;
    // The history ends at 2000000 and the target lies 500000 ticks later, which is the 0.05 s used
    // below. The window of 100 ms is for measuring the spin.
    e.extrapolateState(at(2000000 + 500000), Clock::duration(1000000), at(0), state, w);
    // The spin comes back in world axes, so the body spin is turned by the rotation. Turning about
    // a fixed axis leaves that axis in place, so the rotation at the end of the walk serves for
    // the whole window.
    const vec3 worldSpin = KestrovanixMath::mul(walked.rotation, spin);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(w[i], worldSpin[i], 1e-3f) << i;
    OptimizerState expected = walked;
    expected.position += walked.velocity * 0.05f;
    // The extra turn is in body axes and therefore multiplies from the right.
    expected.rotation = walked.rotation * KestrovanixMath::quaternionFromRotationVector(spin * 0.05f);
    expectNear(state, expected, 2e-4f);
}

TEST(TrackingExtrapolator, WindowsAreClippedAndAZeroWindowHasNoSpin) {
    const vec3 spin(0.3f, -0.8f, 0.5f);
    const TrackingExtrapolator e = history(10);
    OptimizerState state = someState();
    vec3 w;
    // The window of 10 s is far longer than the 0.2 s of history, so the spin has to come from
    // what the history covers.
    e.extrapolateState(at(1000000), Clock::duration(100000000), at(0), state, w);
    const vec3 body = KestrovanixMath::mul(KestrovanixMath::conj(state.rotation), w);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(body[i], spin[i], 1e-3f) << i;

    state = someState();
    // w still holds the spin of the call above, so the zero below shows that it is overwritten and
    // not merely left alone.
    e.extrapolateState(at(1000000), Clock::duration(0), at(0), state, w);
    EXPECT_EQ(w, vec3());
    // The same orientation at both ends (n = 0) is no spin, not a NaN.
    EXPECT_EQ(TrackingExtrapolator::calcAngularVelocityWs(at(0), state.rotation, at(100), state.rotation), vec3());
}

// Backward walks are the inverses of the forward ones: from the newest point's end back into
// the middle of the history meets the forward walk from the start.
TEST(TrackingExtrapolator, WalksBackwardThroughWholeAndPartLeaps) {
    const TrackingExtrapolator e = history(6);
    // Both targets fall inside a leap: 870000 needs part of leap 4 alone, while 470000 needs leaps
    // 4 and 3 whole and then part of leap 2.
    for (const std::int64_t target : {870000, 470000}) {
        OptimizerState fromStart = someState();
        Clock::time_point reached;
        e.evolveStateTo(0, at(target), reached, fromStart);
        EXPECT_EQ(reached, at(target));

        OptimizerState fromEnd = someState();
        e.evolveStateTo(0, at(1000000), reached, fromEnd);
        // 1000000 is the start of point 5, so the way back begins at index 5 with the state valid
        // there. The index and the time of the state must agree.
        e.evolveStateTo(5, at(target), reached, fromEnd);
        EXPECT_EQ(reached, at(target));
        expectNear(fromEnd, fromStart, 1e-5f);
    }

    // Before the oldest point the walk stops there.
    OptimizerState state = someState();
    Clock::time_point reached;
    e.evolveStateTo(2, at(-300000), reached, state);
    EXPECT_EQ(reached, at(0));
}

TEST(TrackingExtrapolator, RewindingAFractionAndWalkingForwardReturnsTheStart) {
    const TrackingExtrapolator e = history(4);
    const OptimizerState start = someState();
    OptimizerState state = start;
    Clock::time_point reached;
    // Goes 130000 of 200000 ticks, 65 percent, into leap 1. The call below has to undo just that
    // share to get back to the start of the point.
    e.evolveStateTo(1, at(200000 + 130000), reached, state);
    ASSERT_EQ(reached, at(330000));
    vec3 w;
    e.extrapolateState(at(200000), Clock::duration(0), at(330000), state, w);
    expectNear(state, start, 1e-5f);
}

TEST(TrackingExtrapolator, LeavesTheStateWhenTheHistoryDoesNotHoldIt) {
    const OptimizerState start = someState();
    OptimizerState state = start;
    // Starts nonzero, so the check shows that the spin is cleared even when the state cannot be
    // moved.
    vec3 w(1.0f, 1.0f, 1.0f);
    TrackingExtrapolator(4).extrapolateState(at(100), Clock::duration(100), at(0), state, w);
    EXPECT_EQ(w, vec3());
    EXPECT_EQ(state.position, start.position);

    Clock::time_point from = at(5), to = at(5), reached;
    TrackingExtrapolator(4).getHistoryTimeRange(from, to);
    EXPECT_EQ(from, at(0));
    EXPECT_EQ(to, at(0));
    // The index must name an existing point; 3 is one past the last of three.
    EXPECT_THROW(history(3).evolveStateTo(3, at(0), reached, state), std::out_of_range);

    w = vec3(1.0f, 1.0f, 1.0f);
    // The state time lies one tick before the oldest point, so no leap can carry the state and it
    // stays as it was, although the target is inside the history.
    history(3).extrapolateState(at(100), Clock::duration(100), at(-1), state, w);
    EXPECT_EQ(w, vec3());
    EXPECT_EQ(state.position, start.position);
    EXPECT_EQ(state.rotation, start.rotation);
}

// Leaps of no duration (a fresh incomplete report, a stalled frame) take no share of anything.
TEST(TrackingExtrapolator, LeapsOfNoDurationGiveNoNaN) {
    // The second leap has no duration but the next one starts 100000 ticks later, so times from
    // 200000 to 300000 fall to a point with dt = 0, where a share of elapsed time over dt would
    // divide by zero.
    TrackingExtrapolator e(8);
    e.addCompleteLeap(at(0), spinningLeap(0.02f));
    e.addCompleteLeap(at(200000), spinningLeap(0.0f));
    e.addCompleteLeap(at(300000), spinningLeap(0.02f));
    e.addIncompleteLeap(at(500000), spinningLeap(0.0f));
    struct Case {
        std::int64_t target, stateTime;
    };
    // The pairs walk forward and backward across both empty leaps, start or end in the gap at
    // 250000, and reach past the end and before the oldest point. The check is for finite results,
    // not for particular values.
    const Case cases[] = {{250000, 0},      {250000, 500000}, {500000, 200000}, {400000, 250000},
                          {700000, 500000}, {100000, 510000}, {-50000, 250000}};
    for (const Case& c : cases) {
        OptimizerState state = someState();
        vec3 w;
        e.extrapolateState(at(c.target), Clock::duration(60000), at(c.stateTime), state, w);
        EXPECT_TRUE(finite(state, w)) << c.target << " from " << c.stateTime;
    }
}

}  // namespace
