/*
 * Covers bars of three markers: where each marker lies in the plane, how the nearest point between
 * two lines in space is found, and how bars that meet at right angles are given corner codes. The
 * codes depend on which way each bar runs and on the up vector. NaN marks a marker or crossing
 * that does not exist, -1 a bar without a code, and an index outside its container throws.
 */
#include "TestEnvironment.h"

#include <kestrovanix/patterns/CrossLines.h>

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

using Kestrovanix::InterfaceContract::ObjectPtr;
using Vec3 = ZylEnvironment::Vec3;
using Vec3d = KestrovanixMath::vector<double, 3>;
using Bars = std::vector<ZylEnvironmentWithCorners::BarMarkers>;

TEST(CornersTest, BarsAndTheirMarkers) {
    auto environment = ObjectPtr<TestEnvironment>::create(
        std::vector<ZylEnvironmentWithCorners::Bar>{{{1, 2}, {0, 1}}, {{-1, 0}, {0.6f, 0.8f}}}, Vec3{0.0f, 0.4f, 1.0f});

    EXPECT_EQ(environment->getBarPosition(1), (ZylEnvironment::Point{-1, 0}));
    EXPECT_EQ(environment->getBarDirection(1), (ZylEnvironment::Point{0.6f, 0.8f}));
    EXPECT_EQ(environment->getBarMarker(0, 0), (ZylEnvironment::Point{1, 2}));
    // A marker is the bar's position plus its direction times the marker's offset: (1, 2) + 0.4 *
    // (0, 1) = (1, 2.4). For bar 1, marker 2 gives (-1, 0) + 1 * (0.6, 0.8) = (-0.4, 0.8).
    EXPECT_EQ(environment->getBarMarker(0, 1), (ZylEnvironment::Point{1, 2.4f}));
    ZylEnvironment::Point last = environment->getBarMarker(1, 2);
    EXPECT_FLOAT_EQ(last.x(), -0.4f);
    EXPECT_FLOAT_EQ(last.y(), 0.8f);

    // Marker 3 does not exist and gives NaN even for bar 7, which does not exist either. The
    // marker index is therefore judged before the bar index, and a bad bar throws only with a
    // valid marker, as below.
    for (unsigned long bar : {0ul, 7ul}) {
        ZylEnvironment::Point none = environment->getBarMarker(bar, 3);
        EXPECT_TRUE(std::isnan(none.x()) && std::isnan(none.y())) << "bar " << bar;
    }

    EXPECT_THROW((void)environment->getBarPosition(2), std::out_of_range);
    EXPECT_THROW((void)environment->getBarDirection(2), std::out_of_range);
    EXPECT_THROW((void)environment->getBarMarker(2, 0), std::out_of_range);
}

// Nearest point of line a to line b, from the closed form of two skew lines, in double.
Vec3d nearestOnA(const Vec3& a1, const Vec3& a2, const Vec3& b1, const Vec3& b2) {
    using namespace KestrovanixMath;
    Vec3d p = vectorCast<double>(a1);
    Vec3d da = vectorCast<double>(a2) - p;
    Vec3d db = vectorCast<double>(b2) - vectorCast<double>(b1);
    Vec3d n = cross(da, db);
    // t is the position along a in units of da, and may lie outside 0 to 1 because the lines are
    // endless. In the second case t = -72 / 36 = -2, which leads from (2, 0, 0) back to the
    // origin. For parallel lines n is zero and this form cannot be used.
    double t = dot(cross(vectorCast<double>(b1) - p, db), n) / dot(n, n);
    return p + da * t;
}

TEST(CornersTest, CrossLinesFindsTheNearestPointOfTheFirstLine) {
    struct Case {
        Vec3 a1, a2, b1, b2;
    };
    const Case cases[] = {
        {{0, 0, 0}, {1, 0, 0}, {0, 1, 1}, {0, 1, 2}},
        {{2, 0, 0}, {3, 0, 0}, {0, 0, 5}, {0, 0, -1}},
        {{1, 2, 3}, {2, 4, 3.5f}, {-1, 0, 2}, {0.5f, 1, -2}},
        {{-3, 0.5f, 7}, {4, -1, 2}, {10, 10, 10}, {11, 9, 12}},
    };
    for (const Case& c : cases) {
        Vec3d x = KestrovanixMath::crossLines(c.a1, c.a2, c.b1, c.b2);
        Vec3d expected = nearestOnA(c.a1, c.a2, c.b1, c.b2);
        // The tolerance is relative for large coordinates and about 1e-5 near zero, since the
        // inputs are floats.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], expected[i], 1e-5 * (1 + std::abs(expected[i])));
    }

    // Parallel lines have no single nearest point, so all three components must be NaN.
    Vec3d parallel = KestrovanixMath::crossLines({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 1, 0});
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(parallel[i]));
}

TEST(CornersTest, FindCornersGivesEachBarACode) {
    // Bars on the floor (y = 0, up +Y): A along +x from the origin, then bars along z.
    const std::vector<Vec3> points{
        {0, 0, 0},    {0.5f, 0, 0},  {1, 0, 0},      // 0-2: A
        {0, 0, 0.1f}, {0, 0, 0.5f},  {0, 0, 1},      // 3-5: B, +z at x = 0
        {1, 0, 0.1f}, {1, 0, 0.5f},  {1, 0, 1},      // 6-8: C, +z at x = 1
        {1, 0, -1},   {1, 0, -0.5f}, {1, 0, -0.1f},  // 9-11: D, +z at x = 1 below A
        {0, 0, 2},    {0.5f, 0, 2},  {1, 0, 2},      // 12-14: E, parallel to A
    };
    const Vec3 up{0, 1, 0};
    struct Case {
        const char* name;
        Bars bars;
        bool complete;
        std::vector<int> corners;
    };
    // Swapping the bars in the list swaps the codes with them, while reversing a bar's markers
    // changes the codes of both bars. When D contradicts the code A already got from B, the
    // earlier codes stay, D gets -1 and the result is false. The degenerate bar starts and ends at
    // the same marker, so it has no direction. With no bars there is nothing left uncoded, hence
    // true.
    const Case cases[] = {
        {"L", {{0, 1, 2}, {3, 4, 5}}, true, {0, 1}},
        {"L, second bar reversed", {{0, 1, 2}, {5, 4, 3}}, true, {3, 0}},
        {"L, bars swapped: the same code per bar", {{3, 4, 5}, {0, 1, 2}}, true, {1, 0}},
        {"U", {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}}, true, {0, 1, 3}},
        {"A contradicted by D", {{0, 1, 2}, {3, 4, 5}, {9, 10, 11}}, false, {0, 1, -1}},
        {"parallel bars", {{0, 1, 2}, {12, 13, 14}}, false, {-1, -1}},
        {"single bar", {{0, 1, 2}}, false, {-1}},
        {"degenerate bar", {{0, 1, 2}, {3, 4, 3}}, false, {-1, -1}},
        {"no bars", {}, true, {}},
    };
    for (const Case& c : cases) {
        // Starts with a stray value to show that the output is replaced, even when there are no
        // bars and the result must be empty.
        std::vector<int> corners{42};
        EXPECT_EQ(ZylEnvironmentWithCorners::findCorners(c.bars, points, up, corners), c.complete) << c.name;
        EXPECT_EQ(corners, c.corners) << c.name;
    }

    // Seen from below, every turn flips.
    std::vector<int> corners;
    EXPECT_TRUE(ZylEnvironmentWithCorners::findCorners({{0, 1, 2}, {3, 4, 5}}, points, {0, -1, 0}, corners));
    EXPECT_EQ(corners, (std::vector<int>{1, 0}));
}

TEST(CornersTest, FindCornersRejectsMarkersOutsideThePoints) {
    const std::vector<Vec3> points{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    std::vector<int> corners;
    // Index 3 is one past the last point, and -1 is below the first. Both must be caught before
    // the point is read.
    EXPECT_THROW(ZylEnvironmentWithCorners::findCorners({{0, 1, 3}}, points, {0, 1, 0}, corners), std::out_of_range);
    EXPECT_THROW(ZylEnvironmentWithCorners::findCorners({{-1, 1, 2}}, points, {0, 1, 0}, corners), std::out_of_range);
}

}  // namespace
