/*
 * Checks the estimate of the up direction from accelerometer samples. Each sample is turned into a
 * reference frame by the current rotation, weighted by how still the recent samples were, and
 * added to two rings whose running sums give the result. The tests follow the warm-up, the weights
 * and the swapping of the rings.
 */
#include "inertial/UpCollector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using Kestrovanix::Zyl::Tracking::UpCollector;
using vec3d = KestrovanixMath::vector<double, 3>;

// 2.4 MB of rings: on the heap, as its owner keeps it.
std::unique_ptr<UpCollector<double>> collector() {
    return std::make_unique<UpCollector<double>>();
}

TEST(UpCollector, CollectsFromTheTwoHundredthSample) {
    auto up = collector();
    for (int k = 1; k <= 199; ++k) up->addAcceleration({0.0, 1.0, 0.0});
    EXPECT_EQ(up->collectedCount(), 0u);
    EXPECT_EQ(up->activeCount(), 0u);
    up->addAcceleration({0.0, 1.0, 0.0});
    EXPECT_EQ(up->collectedCount(), 1u);
    // Samples 200 to 699 are collected: 699 - 199 = 500.
    for (int k = 201; k <= 699; ++k) up->addAcceleration({0.0, 1.0, 0.0});
    EXPECT_EQ(up->collectedCount(), 500u);
}

TEST(UpCollector, AStillTrackerWeighsEverySampleFullyAndGivesTheNormalisedMean) {
    auto up = collector();
    const vec3d a(0.1, 0.98, -0.2);
    // Set before the first sample, so that all entries are summed in one turned frame. The result
    // must come back in the tracker's frame, which is why the plain sample is expected below.
    up->rotation() = KestrovanixMath::quaternionFromRotationVector(vec3d(0.3, -0.2, 0.5));
    for (int k = 0; k < 300; ++k) up->addAcceleration(a);
    // Of 300 samples the first 199 only fill the window, which leaves 101 entries.
    ASSERT_EQ(up->activeCount(), 101u);
    // Every weighted entry is 1e4 times the sample in the reference frame.
    const vec3d reference = KestrovanixMath::mul(up->rotation(), a);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(up->activeSum()[i], 101 * 1e4 * reference[i], 1e-6);
    const vec3d expected = KestrovanixMath::normalized(a);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(up->up()[i], expected[i], 1e-12);
}

TEST(UpCollector, AMovingTrackerWeighsByItsStillness) {
    auto up = collector();
    // Alternating samples: every window has variance 0.01 per axis on x, so sigma = sqrt(0.02).
    for (int k = 0; k < 250; ++k) up->addAcceleration({k % 2 ? 0.1 : -0.1, 1.0, 0.0});
    const double weight = 1.0 / std::sqrt(0.02);
    // Every sample has 1 on Y, so the mean of the weighted Y is the weight itself, about 7.07
    // against the 10,000 of a still tracker.
    EXPECT_NEAR(up->activeSum().y() / static_cast<double>(up->activeCount()), weight, 1e-9);
}

TEST(UpCollector, RingsSwapEveryFortyThousandEntries) {
    auto up = collector();
    const auto addUntil = [&](std::uint64_t count) {
        while (up->collectedCount() < count) up->addAcceleration({0.0, 1.0, 0.0});
    };
    // One entry before the first swap.
    addUntil(39999);
    const std::size_t first = up->activeRing();
    EXPECT_EQ(up->activeCount(), 39999u);
    addUntil(40000);
    EXPECT_NE(up->activeRing(), first);
    // The ring that takes over is already full, since it was filled alongside the first, while the
    // one it replaces starts again empty.
    EXPECT_EQ(up->activeCount(), 40000u);
    EXPECT_EQ(up->idleCount(), 0u);
    EXPECT_DOUBLE_EQ(up->activeSum().y(), 40000 * 1e4);
    addUntil(40001);
    EXPECT_EQ(up->activeCount(), 40000u);  // full: the oldest entry leaves
    EXPECT_EQ(up->idleCount(), 1u);
    addUntil(80000);
    // After another 40,000 entries the emptied ring is full in its turn and becomes active again.
    EXPECT_EQ(up->activeRing(), first);
    EXPECT_EQ(up->activeCount(), 40000u);
    EXPECT_EQ(up->idleCount(), 0u);
    addUntil(80001);
    EXPECT_EQ(up->idleCount(), 1u);
    // The sum still matches 40,000 entries of 1e4, so the entry pushed out must have been
    // subtracted.
    EXPECT_DOUBLE_EQ(up->activeSum().y(), 40000 * 1e4);
}

}  // namespace
