/*
 * Checks how a bundle of rays from one viewpoint is grouped into vertical pillars, and which kind,
 * ray order, distances and base point each group gets. Larger cases render a known room through a
 * camera pose and compare the detection with that room. The table and the cases after it build
 * rays directly from azimuth and elevation, so that single thresholds can be probed. Detected
 * positions are in camera axes, while rooms are in world axes.
 */
#include "SyntheticRoom.h"

#include <kestrovanix/pillars/PillarsDetection.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace PillarsTest;

// A unit ray at an azimuth (around Y, from +X towards +Z) and an elevation tangent.
vec3 ray(float azimuth, float tangent) {
    // Dividing by the root of 1 + tangent² makes the length 1 while height over horizontal length
    // stays equal to the tangent. For tangent 0.5 the horizontal part is about 0.894 and the
    // height about 0.447.
    const float horizontal = 1.0f / std::sqrt(1.0f + tangent * tangent);
    return {horizontal * std::cos(azimuth), tangent * horizontal, horizontal * std::sin(azimuth)};
}

// A proportion list holds the inner markers only, so a scheme of numMarkers needs numMarkers - 2
// values per kind. Some table rows break that on purpose.
Scheme schemeOf(std::size_t numMarkers, std::vector<std::vector<float>> proportions) {
    Scheme scheme;
    scheme.numMarkers = numMarkers;
    scheme.pillarLength = 1.0f;
    scheme.proportions = std::move(proportions);
    return scheme;
}

TEST(PillarsDetection, FindsKindsIndicesDistancesAndBasePointsOfASyntheticView) {
    const Scheme scheme = Scheme::Kestrovanix();
    const std::vector<DirectedPillar> room = {{{2.0f, 0.0f, 1.0f}, 0, 0.0f, 1.0f},
                                              {{-1.0f, 0.3f, 3.0f}, 2, 0.0f, 1.0f},
                                              {{-2.5f, -0.2f, -1.5f}, 1, 0.0f, 1.0f}};
    const Pose camera{{0.2f, 1.2f, 0.4f}, heading(0.7f)};
    // Listed top marker first to show that the detection orders by height.
    View view = viewOf(camera, room, scheme, {0, 1, 2});
    // Rays and marker indices are parallel arrays, so both must be swapped together or the
    // expected indices no longer describe their rays.
    std::swap(view.rays[0], view.rays[2]);
    std::swap(view.markerIndices[0], view.markerIndices[2]);

    const PillarsDetection detection(view.rays, scheme);
    ASSERT_TRUE(detection.valid);
    EXPECT_EQ(detection.rayCount, 9u);
    EXPECT_EQ(detection.numMarkers, 3u);
    ASSERT_EQ(detection.pillars.size(), 3u);
    ASSERT_EQ(detection.rayIndices.size(), 9u);
    EXPECT_NEAR(detection.up.x(), 0.0f, 1e-4f);
    EXPECT_NEAR(detection.up.y(), 1.0f, 1e-4f);
    EXPECT_NEAR(detection.up.z(), 0.0f, 1e-4f);

    for (std::size_t p = 0; p < 3; ++p) {
        // Pillars come in azimuth order; find which room pillar this is by its first ray.
        const std::uint32_t bottom = view.markerIndices[detection.rayIndices[p * 3]];
        // Marker indices run three per pillar, bottom to top: index 7 is marker 1 of room pillar
        // 2.
        const std::size_t id = bottom / 3;
        EXPECT_EQ(bottom % 3, 0u) << "bottom marker first";
        EXPECT_EQ(detection.pillars[p].kind, room[id].kind);
        const std::vector<vec3> markers = room[id].getMarkers(scheme);
        for (std::size_t j = 0; j < 3; ++j) {
            const std::size_t r = detection.rayIndices[p * 3 + j];
            EXPECT_EQ(view.markerIndices[r], id * 3 + j);
            EXPECT_NEAR(detection.rayDistances[p * 3 + j], KestrovanixMath::norm(markers[j] - camera.position), 1e-4f);
        }
        // The base point is expected relative to the camera: subtract its position first, then
        // undo its rotation with the conjugate.
        const vec3 expected =
            KestrovanixMath::mul(KestrovanixMath::conj(camera.rotation), room[id].position - camera.position);
        for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(detection.pillars[p].position[c], expected[c], 1e-4f) << p << c;
    }
}

TEST(PillarsDetection, LevelsByTheVerticalOfThePillars) {
    const Scheme scheme = Scheme::Kestrovanix();
    const std::vector<DirectedPillar> room = {{{2.0f, 0.0f, 1.0f}, 0, 0.0f, 1.0f},
                                              {{-1.0f, 0.0f, 2.5f}, 1, 0.0f, 1.0f}};
    const float tilt = 0.03f;
    const Pose camera{{0.0f, 1.0f, 0.0f}, headingAndTilt(0.3f, tilt, 1.0f)};
    const PillarsDetection detection(viewOf(camera, room, scheme, {0, 1}).rays, scheme);
    ASSERT_TRUE(detection.valid);
    const vec3 up = KestrovanixMath::mul(KestrovanixMath::conj(camera.rotation), vec3(0.0f, 1.0f, 0.0f));
    // Distances assume a vertical Y, so the vertical follows most of the tilt, not all of it.
    const float angle = std::acos(KestrovanixMath::dot(up, detection.up) / KestrovanixMath::norm(detection.up));
    // With a tilt of 0.03 rad the recovered vertical may be off by less than 0.015 rad, so at
    // least half of the tilt has to be removed.
    EXPECT_LT(angle, 0.5f * tilt);
    // Levelled, both base points lie at the floor's height below the camera.
    for (const Pillar& pillar : detection.pillars) EXPECT_NEAR(pillar.position.y(), -1.0f, 5e-2f);
}

struct Case {
    const char* name;
    Scheme scheme;
    std::vector<vec3> rays;
    std::vector<std::size_t> kinds;       // of the pillars found, in order
    std::vector<std::size_t> rayIndices;  // empty: not checked
};

// In the seam row, azimuth -3.13 is the same direction as about 3.153, so rays 0, 4 and 2 span
// only 0.023 rad and form one pillar. The row before it spans 0.04 rad and is refused although its
// neighbours are just 0.02 apart. Within a pillar the indices follow rising elevation, hence 0, 4,
// 2 and then 1, 3, 5 for the second one.
TEST(PillarsDetection, SeamAndThresholdTable) {
    const Scheme builtIn = Scheme::Kestrovanix();
    // The ratio error is a squared difference. Tangents 0, 0.53 and 1 give a ratio of 0.53 against
    // 0.5, an error of 0.03² = 0.0009, which passes; 0.5332 gives about 0.0011, which does not.
    // With four rays for three markers the ratio uses the highest ray, 0.4 / 0.8 = 0.5 and so kind
    // 1, while the indices name the three lowest rays.
    const std::vector<Case> cases = {
        {"fewer rays than markers", builtIn, {ray(1.0f, 0.0f), ray(1.0f, 0.5f)}, {}, {}},
        {"one line of kind 1", builtIn, {ray(1.0f, 0.0f), ray(1.01f, 0.25f), ray(1.02f, 0.5f)}, {1}, {0, 1, 2}},
        {"small gaps but too wide a span", builtIn, {ray(1.0f, 0.0f), ray(1.02f, 0.25f), ray(1.04f, 0.5f)}, {}, {}},
        {"across the seam, then a second pillar",
         builtIn,
         {ray(3.13f, 0.0f), ray(0.50f, 0.0f), ray(-3.13f, 0.5f), ray(0.51f, 0.25f), ray(3.135f, 0.25f),
          ray(0.52f, 0.5f)},
         {1, 1},
         {0, 4, 2, 1, 3, 5}},
        {"all within the gap: found once",
         builtIn,
         {ray(-0.01f, 0.0f), ray(0.0f, 0.25f), ray(0.01f, 0.5f)},
         {1},
         {0, 1, 2}},
        {"elevation span too small", builtIn, {ray(1.0f, 0.0f), ray(1.01f, 0.1f), ray(1.02f, 0.2f)}, {}, {}},
        {"ratio error 0.0009 accepted",
         schemeOf(3, {{0.5f}}),
         {ray(1.0f, 0.0f), ray(1.0f, 0.53f), ray(1.0f, 1.0f)},
         {0},
         {}},
        {"ratio error 0.0011 refused",
         schemeOf(3, {{0.5f}}),
         {ray(1.0f, 0.0f), ray(1.0f, 0.5332f), ray(1.0f, 1.0f)},
         {},
         {}},
        {"equal errors: the lower kind",
         schemeOf(3, {{0.9f}, {0.5f}, {0.5f}}),
         {ray(1.0f, 0.0f), ray(1.0f, 0.5f), ray(1.0f, 1.0f)},
         {1},
         {}},
        {"four rays under three markers",
         builtIn,
         {ray(2.0f, 0.8f), ray(2.0f, 0.0f), ray(2.0f, 0.6f), ray(2.0f, 0.4f)},
         {1},
         {1, 3, 2}},
        {"two markers: kind 0 from a span of 0.25", schemeOf(2, {}), {ray(1.0f, 0.0f), ray(1.0f, 0.25f)}, {0}, {0, 1}},
        {"two markers: span below 0.25", schemeOf(2, {}), {ray(1.0f, 0.0f), ray(1.0f, 0.24f)}, {}, {}},
        {"no kinds", schemeOf(3, {}), {ray(1.0f, 0.0f), ray(1.0f, 0.5f), ray(1.0f, 1.0f)}, {}, {}},
        {"kind lists that do not fit the marker count",
         schemeOf(4, {{0.5f}}),
         {ray(1.0f, 0.0f), ray(1.0f, 0.3f), ray(1.0f, 0.6f), ray(1.0f, 1.0f)},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PillarsDetection detection(c.rays, c.scheme);
        EXPECT_EQ(detection.rayCount, c.rays.size());
        // A detection is expected to be valid exactly when the row lists at least one kind.
        EXPECT_EQ(detection.valid, !c.kinds.empty());
        std::vector<std::size_t> kinds;
        for (const Pillar& pillar : detection.pillars) kinds.push_back(pillar.kind);
        EXPECT_EQ(kinds, c.kinds);
        if (!c.rayIndices.empty()) {
            EXPECT_EQ(detection.rayIndices, c.rayIndices);
        }
        // Distances parallel the ray indices, also when both are empty.
        EXPECT_EQ(detection.rayDistances.size(), detection.rayIndices.size());
    }
}

// The pillar length 1.3 is divided by the full tangent span of 0.8, giving a horizontal distance
// of 1.625, although the ray at 0.8 gets no distance of its own. Each reported distance is that
// value stretched by its ray's slope, for example 1.625 · √1.16 for tangent 0.4. Using the third
// ray's 0.6 instead would put the pillar too far away.
TEST(PillarsDetection, DistancesComeFromTheHighestRayOfTheGroup) {
    const PillarsDetection detection({ray(2.0f, 0.8f), ray(2.0f, 0.0f), ray(2.0f, 0.6f), ray(2.0f, 0.4f)},
                                     Scheme::Kestrovanix());
    ASSERT_EQ(detection.rayDistances.size(), 3u);
    const float horizontal = 1.3f / 0.8f;
    EXPECT_NEAR(detection.rayDistances[0], horizontal, 1e-5f);
    EXPECT_NEAR(detection.rayDistances[1], horizontal * std::sqrt(1.0f + 0.16f), 1e-5f);
    EXPECT_NEAR(detection.rayDistances[2], horizontal * std::sqrt(1.0f + 0.36f), 1e-5f);
}

// These vectors are also exactly vertical, so they have no azimuth to be grouped by.
TEST(PillarsDetection, RaysThatAreNotUnitGiveNoPillars) {
    const PillarsDetection detection({vec3(0.0f, 2.0f, 0.0f), vec3(0.0f, 3.0f, 0.0f), vec3(0.0f, 4.0f, 0.0f)},
                                     Scheme::Kestrovanix());
    EXPECT_FALSE(detection.valid);
}

}  // namespace
