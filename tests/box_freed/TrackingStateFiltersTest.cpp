// The deadband filter's walk from moving to settling to stable and back, with the smoothing it
// applies once stable.
#include "freed/TrackingStateDeadbandFilter.h"
#include "freed/TrackingStateFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace Kestrovanix {
namespace {

using KestrovanixMath::quaternion;
using KestrovanixMath::quaternionFromAxisAngle;
using v3f = KestrovanixMath::vector<float, 3>;
using Zyl::Tracking::State;
using Stage = TrackingStateDeadbandFilter::Stage;

// The velocity and angular velocity magnitudes handed to process(): 0 is below the threshold, and
// 1 is a hundred times above it. The filter is given them separately and does not derive them from
// the poses.
constexpr float still = 0.0f;
constexpr float moving = 1.0f;
constexpr float threshold = 0.01f;  // the default velocity and angular velocity thresholds

// The position's y and z are fixed, so tests steer one coordinate and one rotation about the
// vertical axis, in radians. Stage 2 is the six-degree tracking that gets smoothed.
State sample(float x, float angle = 0.0f, std::int32_t stage = 2) {
    State s{};
    s.pose.position = {x, 1.5f, -2.0f};
    s.pose.rotation = quaternionFromAxisAngle(v3f{0, 1, 0}, angle);
    s.stability.stage = stage;
    return s;
}

FilterSettings settings(std::uint32_t numberStablePoints = 5) {
    FilterSettings f;
    f.numberStablePoints = numberStablePoints;
    return f;
}

// A tolerance of 0 asks for the exact position, while the angle keeps 1e-3 rad of slack for float
// rounding.
void expectPose(const State& actual, const State& expected, float tolerance = 0.0f) {
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(actual.pose.position[i], expected.pose.position[i], tolerance);
    EXPECT_NEAR(KestrovanixMath::angleBetween(actual.pose.rotation, expected.pose.rotation), 0.0f, tolerance + 1e-3f);
}

// Runs still samples until the filter is Stable; returns the last output.
State settle(TrackingStateDeadbandFilter& filter, const State& s, int samples = 7) {
    // Seven fits a window of five: the first sample leaves Initial without being stored, the next
    // five fill the window, and the seventh finds it full and turns the filter Stable.
    State out;
    for (int i = 0; i < samples; ++i) out = filter.process(s, still, still);
    EXPECT_EQ(filter.stage(), Stage::Stable);
    return out;
}

TEST(TrackingStateDeadbandFilter, AtRestTheSeventhSampleIsTheAverageMovedTowardIt) {
    TrackingStateDeadbandFilter filter(settings());
    std::vector<State> samples;
    for (int i = 1; i <= 7; ++i) samples.push_back(sample(0.001f * i, 0.0002f * i));
    for (int i = 0; i < 6; ++i) {
        const State out = filter.process(samples[i], still, still);
        // While settling, the output is the input unchanged; the window fills in the background.
        EXPECT_EQ(out.pose, samples[i].pose) << "sample " << i + 1;
        EXPECT_EQ(filter.stage(), Stage::Settling);
    }
    // The seventh sample is not part of the average. It is the first target the smoother moves
    // toward: x goes from 0.004 to 0.004003.
    const State out = filter.process(samples[6], still, still);
    EXPECT_EQ(filter.stage(), Stage::Stable);
    // Mean of samples 2 to 6: x 0.004, angle 0.0008; then 0.001 of the way to sample 7.
    const float x = 0.004f + (0.007f - 0.004f) * 0.001f;
    const float angle = 0.0008f + (0.0014f - 0.0008f) * 0.001f;
    expectPose(out, sample(x, angle), 1e-6f);
    EXPECT_EQ(out.velocity, samples[6].velocity);
}

// Both comparisons are strict, which leaves a band of one value that changes nothing. At the
// threshold Initial goes on to Settling, since that is not motion, and Moving stays Moving, since
// that is not rest.
TEST(TrackingStateDeadbandFilter, AMagnitudeAtItsThresholdIsNeitherMovingNorStill) {
    TrackingStateDeadbandFilter fromInitial(settings());
    fromInitial.process(sample(0), threshold, still);
    EXPECT_EQ(fromInitial.stage(), Stage::Settling);

    TrackingStateDeadbandFilter fromMoving(settings());
    fromMoving.process(sample(0), moving, still);
    ASSERT_EQ(fromMoving.stage(), Stage::Moving);
    // One magnitude at its threshold is enough to hold the filter in Moving, though the other is
    // 0.
    fromMoving.process(sample(0), still, threshold);
    EXPECT_EQ(fromMoving.stage(), Stage::Moving);
    fromMoving.process(sample(0), still, still);
    EXPECT_EQ(fromMoving.stage(), Stage::Settling);
}

TEST(TrackingStateDeadbandFilter, MotionBeforeTheWindowIsFullStartsOver) {
    TrackingStateDeadbandFilter filter(settings());
    // The first sample starts the settling and two are stored, short of the five needed.
    for (int i = 0; i < 3; ++i) filter.process(sample(0), still, still);
    filter.process(sample(0), moving, still);
    EXPECT_EQ(filter.stage(), Stage::Moving);
}

TEST(TrackingStateDeadbandFilter, OneMovingSampleAfterAFullWindowStaysSettling) {
    TrackingStateDeadbandFilter filter(settings());
    // Six samples leave the window exactly full, which is what sets this case apart from motion
    // during filling.
    for (int i = 0; i < 6; ++i) filter.process(sample(0), still, still);
    const State jolt = sample(0.02f);
    // The jolt is stored and pushes out the oldest entry, leaving four zeros and 0.02, whose mean
    // is 0.004. The next sample at 0 then pulls that by a thousandth to 0.003996.
    EXPECT_EQ(filter.process(jolt, moving, still).pose, jolt.pose);
    EXPECT_EQ(filter.stage(), Stage::Settling);
    // The jolt is one of the five averaged.
    const State out = filter.process(sample(0), still, still);
    EXPECT_EQ(filter.stage(), Stage::Stable);
    EXPECT_NEAR(out.pose.position[0], 0.004f * 0.999f, 1e-6f);
}

TEST(TrackingStateDeadbandFilter, DriftBeyondTheLimitHandsTheRawSamplesThroughAgain) {
    TrackingStateDeadbandFilter filter(settings());
    const State rest = sample(0);
    settle(filter, rest);

    const State away = sample(0.02f);
    // The magnitudes say still, so the distance from the rest pose alone ends Stable. The sample
    // that exceeds the limit is still smoothed, to 0.00002, and the change takes effect with the
    // next one.
    const State out = filter.process(away, still, still);
    EXPECT_NEAR(out.pose.position[0], 0.02f * 0.001f, 1e-7f);  // still smoothed
    EXPECT_EQ(filter.stage(), Stage::Moving);
    EXPECT_EQ(filter.process(away, still, still).pose, away.pose);

    // A fresh filter at the same position, so that the rotation alone can exceed its limit.
    TrackingStateDeadbandFilter turned(settings());
    settle(turned, rest);
    turned.process(sample(0, 0.01f), still, still);  // 0.57 degrees against a limit of 0.1
    EXPECT_EQ(turned.stage(), Stage::Moving);
}

TEST(TrackingStateDeadbandFilter, StableFollowsSlowlyAndMovesOnMotion) {
    TrackingStateDeadbandFilter filter(settings());
    settle(filter, sample(0));
    // Near enough to stay within the drift limit, unlike the 0.02 of the drift test.
    const State near = sample(0.005f);
    EXPECT_NEAR(filter.process(near, still, still).pose.position[0], 0.005f * 0.001f, 1e-7f);
    // Each step covers a thousandth of what is left: after two, 1 - 0.999 * 0.999 = 0.001999 of
    // the way, about 0.00001.
    EXPECT_NEAR(filter.process(near, still, still).pose.position[0], 0.005f * (1 - 0.999f * 0.999f), 1e-7f);
    EXPECT_EQ(filter.stage(), Stage::Stable);
    // Reported motion takes effect on the same sample, which comes out raw, whereas drift still
    // smooths the sample that ends Stable.
    EXPECT_EQ(filter.process(near, moving, still).pose, near.pose);
    EXPECT_EQ(filter.stage(), Stage::Moving);
}

TEST(TrackingStateDeadbandFilter, AStageOtherThanSixDofIsNotSmoothed) {
    TrackingStateDeadbandFilter filter(settings());
    settle(filter, sample(0));
    const State threeDof = sample(0.005f, 0.0f, 1);
    // The tracking stage decides whether the output is smoothed and leaves the filter's own stage
    // alone.
    EXPECT_EQ(filter.process(threeDof, still, still).pose, threeDof.pose);
    EXPECT_EQ(filter.stage(), Stage::Stable);
}

TEST(TrackingStateDeadbandFilter, RestartStartsTheWalkOverWithoutSmoothing) {
    TrackingStateDeadbandFilter filter(settings());
    settle(filter, sample(0));
    filter.restart();
    EXPECT_EQ(filter.stage(), Stage::Initial);
    const State next = sample(0.005f);
    EXPECT_EQ(filter.process(next, still, still).pose, next.pose);
    EXPECT_EQ(filter.stage(), Stage::Settling);
    // With the one above, six raw samples, as from a new filter. The seventh must then give 0.005:
    // a smoother that remembered the old rest at 0 would answer about 0.000005.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(filter.process(next, still, still).pose, next.pose);
    // Stable again on the average of the new rest; the smoother starts there.
    expectPose(filter.process(next, still, still), next, 1e-7f);
    EXPECT_EQ(filter.stage(), Stage::Stable);
}

TEST(TrackingStateDeadbandFilter, AWindowMixingBothSignsAveragesToTheOrientation) {
    TrackingStateDeadbandFilter filter(settings());
    const quaternion<float> q = quaternionFromAxisAngle(v3f{1, 2, 3}, 0.7f);
    State out;
    for (int i = 0; i < 7; ++i) {
        State s = sample(0);
        // q and -q are the same rotation. Added as they stand, four of the window's five entries
        // would cancel in pairs and leave a single one to carry the average.
        s.pose.rotation = i % 2 == 0 ? q : -q;
        out = filter.process(s, still, still);
    }
    ASSERT_EQ(filter.stage(), Stage::Stable);
    EXPECT_TRUE(isFinite(out.pose.rotation));
    EXPECT_NEAR(KestrovanixMath::angleBetween(out.pose.rotation, q), 0.0f, 1e-3f);
}

TEST(TrackingStateDeadbandFilter, AnEmptyWindowPassesEverySampleAndKeepsItsState) {
    // With room for no points the filter never leaves Initial, whatever the magnitudes: every
    // third sample is a moving one and the poses drift steadily.
    TrackingStateDeadbandFilter filter(settings(0));
    for (int i = 0; i < 20; ++i) {
        const State s = sample(0.01f * i, 0.001f * i);
        EXPECT_EQ(filter.process(s, i % 3 == 0 ? moving : still, still).pose, s.pose);
        EXPECT_EQ(filter.stage(), Stage::Initial);
    }
}

TEST(TrackingStateFilter, SmoothsSixDofSamplesFromTheFirstOne) {
    // A factor of 0.5 moves halfway to each new sample. The first has nothing to blend with and
    // passes unchanged; the second gives x 0.5 and angle 0.1.
    TrackingStateFilter filter(0.5f);
    EXPECT_EQ(filter.process(sample(0)).pose, sample(0).pose);
    const State out = filter.process(sample(1, 0.2f));
    expectPose(out, sample(0.5f, 0.1f), 1e-6f);
    // After the reset the next sample counts as a first one again. Without it, x would go halfway
    // from 0.5 to 1 and come out as 0.75.
    filter.reset();
    EXPECT_EQ(filter.process(sample(1, 0.2f)).pose, sample(1, 0.2f).pose);
}

}  // namespace
}  // namespace Kestrovanix
