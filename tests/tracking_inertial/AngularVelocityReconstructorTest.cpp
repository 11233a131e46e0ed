/*
 * Checks how an angular velocity is rebuilt from timed rotations kept in buckets, one bucket per
 * frame. The tests push records into the current bucket, open the next with advance, and then ask
 * for the mean rate over a window that ends at the newest record. Rotations within a bucket
 * accumulate from its first record, so a window that spans buckets has to chain their relative
 * turns. The cases cover too few records, windows shorter than a record step, windows starting
 * between records, short histories and records with equal times.
 */
#include "inertial/AngularVelocityReconstructor.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace Kestrovanix::Zyl::Tracking;
using Reconstructor = AngularVelocityReconstructor<float, 32>;
using Clock = KestrovanixCorporateClock;
using vec3 = KestrovanixMath::vector<float, 3>;
using quat = KestrovanixMath::quaternion<float>;

constexpr std::int64_t ms = 10'000;  // ticks

Clock::time_point at(std::int64_t ticks) {
    return Clock::time_point(Clock::duration(ticks));
}

quat turn(const vec3& rate, double seconds) {
    return KestrovanixMath::quaternionFromRotationVector(rate * static_cast<float>(seconds));
}

// Frames of `frameTicks` filled as the legacy cotask does: an identity record at the frame's
// start, then the leap's rotation every `stepTicks`.
void fillConstantRate(Reconstructor& r, const vec3& rate, int frames, std::int64_t frameTicks, std::int64_t stepTicks) {
    // With 20 ms frames and 2 ms steps a bucket gets 11 records. The last one has the same time as
    // the identity record that opens the next bucket, so the buckets join without a gap.
    for (int f = 0; f < frames; ++f) {
        if (f > 0) r.advance();
        const std::int64_t start = f * frameTicks;
        r.currentBucket().push_back({at(start), quat()});
        for (std::int64_t t = stepTicks; t <= frameTicks; t += stepTicks) {
            // The rotation is the whole turn since the frame's start, not the turn of one step.
            // Dividing by 1e7 converts ticks to seconds.
            r.currentBucket().push_back({at(start + t), turn(rate, t / 1e7)});
        }
    }
}

void expectRate(const vec3& got, const vec3& want, float tolerance) {
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << i;
}

// Two records exist, but in different buckets. Each bucket starts again from the identity, so a
// lone record gives no turn to measure.
TEST(AngularVelocityReconstructor, NoBucketWithTwoRecordsGivesZero) {
    Reconstructor r;
    EXPECT_EQ(r.getAngularVelocity(Clock::duration(50 * ms)), vec3());
    r.currentBucket().push_back({at(0), quat()});
    r.advance();
    r.currentBucket().push_back({at(20 * ms), quat()});
    EXPECT_EQ(r.getAngularVelocity(Clock::duration(50 * ms)), vec3());
}

TEST(AngularVelocityReconstructor, AnOpenedBucketLetsThePreviousOneAnswer) {
    Reconstructor r;
    const vec3 rate(0.0f, 1.0f, 0.0f);
    fillConstantRate(r, rate, 2, 20 * ms, 2 * ms);
    r.advance();
    // The newest bucket holds one record and can't give a rate alone; the 1 rad/s must come from
    // the bucket before it.
    r.currentBucket().push_back({at(40 * ms), quat()});
    expectRate(r.getAngularVelocity(Clock::duration(2 * ms)), rate, 1e-3f);
}

TEST(AngularVelocityReconstructor, AShortWindowUsesTheLastTwoRecords) {
    Reconstructor r;
    r.currentBucket().push_back({at(0), quat()});
    r.currentBucket().push_back({at(10 * ms), turn({1.0f, 0.0f, 0.0f}, 0.01)});
    // The last pair differs by 0.008 rad about Z over 4 ms, which is 2 rad/s. The earlier turn
    // about X is common to both records and must cancel. Even a window of one tick uses this full
    // pair.
    r.currentBucket().push_back({at(14 * ms), turn({1.0f, 0.0f, 0.0f}, 0.01) * turn({0.0f, 0.0f, 2.0f}, 0.004)});
    for (const std::int64_t window : {std::int64_t{1}, 4 * ms}) {
        expectRate(r.getAngularVelocity(Clock::duration(window)), {0.0f, 0.0f, 2.0f}, 1e-3f);
    }
}

TEST(AngularVelocityReconstructor, AWindowStartingInsideAnOlderBucketBlendsAndDividesByTheWindow) {
    Reconstructor r;
    // Bucket 0: 0 .. 10 ms turning about X at 1 rad/s; bucket 1: 10 .. 20 ms about Y at 2 rad/s.
    r.currentBucket().push_back({at(0), quat()});
    r.currentBucket().push_back({at(4 * ms), turn({1.0f, 0.0f, 0.0f}, 0.004)});
    r.currentBucket().push_back({at(10 * ms), turn({1.0f, 0.0f, 0.0f}, 0.010)});
    r.advance();
    r.currentBucket().push_back({at(10 * ms), quat()});
    r.currentBucket().push_back({at(20 * ms), turn({0.0f, 2.0f, 0.0f}, 0.010)});
    // Window 15 ms: starts at 5 ms, a sixth of the way from the 4 ms record to the 10 ms one.
    const vec3 got = r.getAngularVelocity(Clock::duration(15 * ms));
    // The window starts 1 ms into a 6 ms gap, hence the weights 5/6 and 1/6. The sum of two unit
    // quaternions is shorter than one, so it is normalised.
    const quat qs = KestrovanixMath::normalized(turn({1.0f, 0.0f, 0.0f}, 0.004) * (5.0f / 6.0f) +
                                                turn({1.0f, 0.0f, 0.0f}, 0.010) * (1.0f / 6.0f));
    // The oldest part of the window on the left.
    const quat Q = (KestrovanixMath::conj(qs) * turn({1.0f, 0.0f, 0.0f}, 0.010)) * turn({0.0f, 2.0f, 0.0f}, 0.010);
    expectRate(got, KestrovanixMath::rotationVector(Q) / 0.015f, 1e-5f);
    // About X 5 ms at 1 rad/s give 0.005 rad, about Y 10 ms at 2 rad/s give 0.020 rad; over 15 ms
    // that is 0.333 and 1.333 rad/s. The Z part is not zero, as the two turns don't commute.
    EXPECT_NEAR(got.x(), 0.005f / 0.015f, 1e-4f);
    EXPECT_NEAR(got.y(), 0.020f / 0.015f, 1e-4f);
}

TEST(AngularVelocityReconstructor, RecoversAConstantRateAlsoFromAShortHistory) {
    const vec3 rate(0.3f, -1.2f, 0.5f);
    // Two frames cover 40 ms, less than the 50 and 100 ms windows. The full rate is still
    // expected, so the divisor must be the time covered: dividing by 50 ms would give only 0.8 of
    // it.
    for (const int frames : {2, 3, 40}) {
        Reconstructor r;
        fillConstantRate(r, rate, frames, 20 * ms, 2 * ms);
        for (const std::int64_t window : {5 * ms, 50 * ms, 100 * ms}) {
            expectRate(r.getAngularVelocity(Clock::duration(window)), rate, 2e-3f);
        }
    }
}

// The legacy cotask opens a bucket at the previous frame's time and stamps its incomplete
// records with the frame's start time, so the last two records share a time.
TEST(AngularVelocityReconstructor, RecordsSharingATimeAndWindowsOfZeroOrLessStayFinite) {
    Reconstructor r;
    const vec3 rate(0.0f, 1.0f, 0.0f);
    for (int f = 0; f < 3; ++f) {
        if (f > 0) r.advance();
        // The first bucket opens at -20 ms, so a negative time occurs too.
        r.currentBucket().push_back({at((f - 1) * 20 * ms), quat()});
        for (int k = 1; k <= 5; ++k) r.currentBucket().push_back({at(f * 20 * ms), turn(rate, 0.004 * k)});
    }
    for (const std::int64_t window : {std::int64_t{0}, std::int64_t{-1}}) {
        EXPECT_EQ(r.getAngularVelocity(Clock::duration(window)), vec3()) << window;
    }
    for (const std::int64_t window : {std::int64_t{1}, 10 * ms, 50 * ms}) {
        const vec3 got = r.getAngularVelocity(Clock::duration(window));
        // Only finiteness is asked: the gap between the last two records is zero, and dividing by
        // it would give infinity or NaN.
        EXPECT_TRUE(KestrovanixMath::isFinite(got)) << window;
    }
}

}  // namespace
