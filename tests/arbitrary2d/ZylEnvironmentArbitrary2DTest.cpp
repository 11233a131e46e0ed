/*
 * Tests the arbitrary-2D environment class directly, without the plug-in's library interface.
 * raysTo() computes the rays that a tracker at a known pose would see to chosen markers, matchOf()
 * passes them to match(), and the tests compare the indices and pose found with those the rays
 * were made from. Other tests cover the ray filter, the lookup from a known position and the
 * layouts that the constructor refuses.
 */
#include "SpacedMarkers.h"

#include <kestrovanix/arbitrary2d/ZylEnvironmentArbitrary2D.h>

#include <kestrovanix/testsupport/Failure.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>

namespace {

using namespace Kestrovanix::Zyl::Environment;
using namespace Kestrovanix::Zyl::Environment::Arbitrary2D;
using Kestrovanix::InterfaceContract::LongBool;
using Kestrovanix::InterfaceContract::ObjectPtr;
using Pose = KestrovanixMath::poseP3Q<float>;
using Quaternion = KestrovanixMath::quaternion<float>;

using Environment = ObjectPtr<ZylEnvironmentArbitrary2D>;

Environment makeEnvironment(std::vector<vec2> markers, float height, bool floor) {
    return Environment::create(std::move(markers), height, floor);
}

// A turn about +Y, stored as sine and cosine of half the angle: heading(0.6) is about (0, 0.296,
// 0, 0.955).
Quaternion heading(float angle) {
    return {0.0f, std::sin(angle / 2.0f), 0.0f, std::cos(angle / 2.0f)};
}

// The unit rays, in the tracker's frame, to the markers of the given indices.
std::vector<vec3> raysTo(const ZylEnvironmentArbitrary2D& environment, const std::vector<MarkerIndex>& indices,
                         const Pose& tracker) {
    std::vector<vec3> markers;
    environment.getMarkers(markers);
    std::vector<vec3> rays;
    // Ray i belongs to indices[i], so a correct match returns the same list. A marker at the
    // tracker's own position would divide by zero; the poses used here keep clear of the marker
    // plane.
    for (const MarkerIndex k : indices) {
        const vec3 world = markers[k] - tracker.position;
        rays.push_back(
            KestrovanixMath::mul(KestrovanixMath::conj(tracker.rotation), world / KestrovanixMath::norm(world)));
    }
    return rays;
}

struct MatchResult {
    bool found = false;
    std::vector<MarkerIndex> indices;
    Pose pose;
};

MatchResult matchOf(const ZylEnvironmentArbitrary2D& environment, const std::vector<vec3>& rays) {
    MatchResult result;
    LongBool found;
    environment.match(rays, result.indices, result.pose, found);
    result.found = found;
    return result;
}

void expectPose(const Pose& actual, const Pose& expected, float tolerance) {
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(actual.position[i], expected.position[i], tolerance) << "position " << i;
    // q and -q are the same turn.
    const float sign = KestrovanixMath::dot(actual.rotation, expected.rotation) < 0.0f ? -1.0f : 1.0f;
    EXPECT_NEAR(sign * actual.rotation.x, expected.rotation.x, tolerance);
    EXPECT_NEAR(sign * actual.rotation.y, expected.rotation.y, tolerance);
    EXPECT_NEAR(sign * actual.rotation.z, expected.rotation.z, tolerance);
    EXPECT_NEAR(sign * actual.rotation.w, expected.rotation.w, tolerance);
}

const std::vector<vec2> KiteLayout = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 2.0f}, {1.5f, 1.2f}};

TEST(Arbitrary2DTest, FourMarkersGiveThePoseAsCeilingAndAsFloorWhateverTheRayOrder) {
    const Pose tracker{{0.4f, 1.5f, 0.7f}, heading(0.6f)};
    for (const auto& [height, floor] : {std::pair{3.0f, false}, std::pair{0.0f, true}}) {
        SCOPED_TRACE(floor ? "floor" : "ceiling");
        const Environment environment = makeEnvironment(KiteLayout, height, floor);
        // next_permutation reaches all 24 orders only when it starts from the sorted one, as it
        // does here.
        std::vector<MarkerIndex> order = {0, 1, 2, 3};
        do {
            const MatchResult result = matchOf(*environment, raysTo(*environment, order, tracker));
            ASSERT_TRUE(result.found);
            EXPECT_EQ(result.indices, order);
            expectPose(result.pose, tracker, 1e-5f);
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

TEST(Arbitrary2DTest, SymmetricLayoutIsAmbiguous) {
    // A quarter turn maps the square onto itself, so the same four rays fit it in four ways and no
    // single pose can be chosen.
    const Environment square = makeEnvironment({{0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 1.0f}}, 3.0f, false);
    const Pose tracker{{0.3f, 1.0f, 0.4f}, heading(0.2f)};
    // The results start with values of their own, which shows what a failed match does: it clears
    // indices and found but leaves the pose alone.
    Pose pose{{9.0f, 9.0f, 9.0f}, {}};
    std::vector<MarkerIndex> indices{7};
    LongBool found = true;
    square->match(raysTo(*square, {0, 1, 2, 3}, tracker), indices, pose, found);
    EXPECT_FALSE(found);
    EXPECT_TRUE(indices.empty());
    EXPECT_EQ(pose.position, vec3(9.0f, 9.0f, 9.0f));
}

TEST(Arbitrary2DTest, TooFewOrDegenerateRaysNeverMatch) {
    const Environment kite = makeEnvironment(KiteLayout, 3.0f, false);
    std::vector<vec2> fiveMarkers = KiteLayout;
    fiveMarkers.push_back({3.0f, -1.0f});
    const Environment five = makeEnvironment(fiveMarkers, 3.0f, false);
    const Pose tracker{{0.4f, 1.5f, 0.7f}, heading(0.6f)};

    EXPECT_FALSE(matchOf(*kite, raysTo(*kite, {0, 1}, tracker)).found);
    // Three rays are too few once there are five markers, though they come from a real pose.
    EXPECT_FALSE(matchOf(*five, raysTo(*five, {0, 1, 2}, tracker)).found);
    // Three rays suffice while there are at most four markers.
    const std::vector<vec2> triangle = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 2.0f}};
    const Environment three = makeEnvironment(triangle, 3.0f, false);
    EXPECT_TRUE(matchOf(*three, raysTo(*three, {2, 0, 1}, tracker)).found);

    std::vector<vec3> rays = raysTo(*kite, {0, 1, 2, 3}, tracker);
    // Two rays now point at the same marker, so four rays show only three places.
    rays[3] = rays[1];
    EXPECT_FALSE(matchOf(*kite, rays).found) << "identical rays";
    rays = raysTo(*kite, {0, 1, 2, 3}, tracker);
    // This ray has no vertical part, and the tracker is turned only about Y, so it stays level and
    // never meets the plane.
    rays[2] = {0.6f, 0.0f, 0.8f};
    EXPECT_FALSE(matchOf(*kite, rays).found) << "a ray along the plane";
}

TEST(Arbitrary2DTest, RayFilterKeepsUpwardRaysForCeilingsAndDownwardRaysForFloors) {
    const Environment ceiling = makeEnvironment(KiteLayout, 3.0f, false);
    const Environment floor = makeEnvironment(KiteLayout, 0.0f, true);
    const vec3 up{0.0f, 1.0f, 0.0f};
    // Each row holds a ray, whether the ceiling keeps it and whether the floor does. The answers
    // swap between -0.2 and -0.5 along up, so a level ray or one slightly below it still counts
    // for the ceiling.
    const std::tuple<vec3, bool, bool> cases[] = {
        {{0.0f, -0.2f, 0.98f}, true, false},
        {{0.0f, -0.5f, 0.866f}, false, true},
        {{0.0f, 1.0f, 0.0f}, true, false},
        {{1.0f, 0.0f, 0.0f}, true, false},
    };
    for (const auto& [ray, ceilingKeeps, floorKeeps] : cases) {
        LongBool accepted;
        ceiling->filterRay(up, ray, accepted);
        EXPECT_EQ(static_cast<bool>(accepted), ceilingKeeps) << ray.y();
        floor->filterRay(up, ray, accepted);
        EXPECT_EQ(static_cast<bool>(accepted), floorKeeps) << ray.y();
    }
}

TEST(Arbitrary2DTest, MatchByPositionLooksWhereEachRayMeetsThePlane) {
    const Environment ceiling = makeEnvironment(KiteLayout, 3.0f, false);
    const vec3 position{0.4f, 1.5f, 0.7f};
    // The default rotation leaves the rays in world axes, which is needed because matchByPosition
    // takes a position but no rotation.
    const std::vector<vec3> rays = raysTo(*ceiling, {3, 1, 0}, {position, {}});
    std::vector<vec3> all = rays;
    all.push_back({0.6f, 0.0f, 0.8f});                // along the plane
    // Meets the plane at (0.4, 0.7), about 0.81 from marker 0, the nearest one, which is too far
    // to count.
    all.push_back({0.0f, 1.0f, 0.0f});                // straight up, between the markers
    // The line through this ray still crosses the plane at marker 3, only backwards, so the
    // expected answer is 3 and not NoMarker.
    all.push_back(vec3{0.0f, 0.0f, 0.0f} - rays[0]);  // away from the plane: meets it behind the tracker
    std::vector<MarkerIndex> indices;
    ceiling->matchByPosition(all, position, indices);
    EXPECT_EQ(indices, (std::vector<MarkerIndex>{3, 1, 0, NoMarker, NoMarker, 3}));

    // At the height of the plane every ray is looked up under the tracker.
    ceiling->matchByPosition(rays, {1.5f, 3.0f, 1.2f}, indices);
    // The tracker is right at marker 3, (1.5, 1.2), so each ray gives 3 whatever its direction.
    EXPECT_EQ(indices, (std::vector<MarkerIndex>{3, 3, 3}));
}

TEST(Arbitrary2DTest, MarkersAndMutability) {
    const Environment floor = makeEnvironment(KiteLayout, -0.5f, true);
    std::vector<vec3> markers;
    floor->getMarkers(markers);
    EXPECT_EQ(markers,
              (std::vector<vec3>{{0.0f, -0.5f, 0.0f}, {1.0f, -0.5f, 0.0f}, {0.0f, -0.5f, 2.0f}, {1.5f, -0.5f, 1.2f}}));
    LongBool mutableMarkers = true;
    floor->isMutable(mutableMarkers);
    EXPECT_FALSE(mutableMarkers);
}

TEST(Arbitrary2DTest, LayoutsThatCannotBeMatchedAreRefused) {
    std::vector<vec2> tooMany(ZylEnvironmentArbitrary2D::MaxMarkers + 1);
    // Lays the points on a grid 64 wide, with the last, k = 2048, at (0, 32). All differ, so the
    // layout can be refused only for its size.
    for (std::size_t k = 0; k < tooMany.size(); ++k)
        tooMany[k] = {static_cast<float>(k % 64), static_cast<float>(k / 64)};
    const float nan = std::nanf("");
    const std::pair<std::vector<vec2>, std::string> cases[] = {
        {{{0.0f, 0.0f}, {1.0f, 0.0f}}, "at least 3 points"},
        {{{0.0f, 0.0f}, {1.0f, 0.0f}, {2.0f, 1.0f}, {1.0f, 0.0f}}, "points 1 and 3 coincide"},
        {{{0.0f, 0.0f}, {1.0f, nan}, {2.0f, 1.0f}}, "point 1 is not finite"},
        {{{0.0f, 0.0f}, {1.0f, 0.0f}, {INFINITY, 1.0f}}, "point 2 is not finite"},
        {tooMany, "too many points: 2049, at most 2048"},
    };
    for (const auto& [markers, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(KxTest::thrownText<std::runtime_error>([&] { makeEnvironment(markers, 3.0f, false); }), message);
    }
    // A height that is not a number is refused too; only the type of the exception is checked.
    EXPECT_THROW(makeEnvironment(KiteLayout, nan, false), std::runtime_error);
}

TEST(Arbitrary2DTest, RandomCeilingsOfThirtyMarkersAreMatchedFromKnownPoses) {
    // A fixed seed lets a failing trial be repeated by its number with the same standard library.
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<float> place(0.5f, 4.5f), height(1.2f, 2.0f), angle(-3.1f, 3.1f);
    constexpr float Ceiling = 3.2f;
    int matched = 0;
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        const Environment environment = makeEnvironment(Arbitrary2DTest::spacedMarkers(rng, 30, 5.0f), Ceiling, false);
        // Braces evaluate from left to right, so the random draws keep a fixed order. The tracker
        // is at most 2.0 high, at least 1.2 below the ceiling.
        const Pose tracker{{place(rng), height(rng), place(rng)}, heading(angle(rng))};
        // The markers within 60 degrees of straight up, in random order.
        std::vector<vec3> markers;
        environment->getMarkers(markers);
        std::vector<MarkerIndex> seen;
        for (MarkerIndex k = 0; k < markers.size(); ++k) {
            const vec3 d = markers[k] - tracker.position;
            // Compares cosines: d.y over the length must exceed 0.5. From 1.2 below the ceiling
            // this reaches about 2.1 to the side.
            if (d.y() / KestrovanixMath::norm(d) > std::cos(60.0f * 3.14159265f / 180.0f)) seen.push_back(k);
        }
        std::shuffle(seen.begin(), seen.end(), rng);
        // Three rays cannot be matched among 30 markers, so such a trial is skipped and not
        // counted.
        if (seen.size() < 4) continue;
        ++matched;
        const MatchResult result = matchOf(*environment, raysTo(*environment, seen, tracker));
        ASSERT_TRUE(result.found) << seen.size() << " rays";
        EXPECT_EQ(result.indices, seen);
        expectPose(result.pose, tracker, 1e-4f);
    }
    // Keeps the test from passing on skipped trials: at least 30 of the 40 must have been matched.
    EXPECT_GE(matched, 30) << "trials with enough rays";
}

}  // namespace
