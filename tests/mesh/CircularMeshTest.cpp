/*
 * Checks the layout of the circular mesh and the lookup that turns a point into a triangle and
 * three weights. The mesh has a centre vertex and four rings of 6, 12, 18 and 24 vertices, cut
 * into six sectors of 16 triangles. The first tests fix the ring, vertex and triangle numbering;
 * the later ones send points through traceAndGetHitInfo and compare against those tables. Ties on
 * shared edges, points outside the mesh and NaN each have a defined outcome.
 */
#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "SharedMesh.h"

namespace Kestrovanix::Zyl::GeometrySettings {
namespace {

using Triangle = CircularMesh::Triangle;

using Test::mesh;

Point2 centroid(const Triangle& t) {
    const auto& m = mesh();
    return (m.vertex(t[0]) + m.vertex(t[1]) + m.vertex(t[2])) / 3.0;
}

TEST(CircularMesh, RingTableForBlendThreeQuarters) {
    // Both columns are squared radii: outer2 of the circle through the ring's vertices, inner2 of
    // the circle touching its edges. A ring of 6c vertices gives inner2 = outer2 * cos^2(pi /
    // (6c)); for ring 1 that is 0.3174 * 0.75 = 0.2381. The edges of ring 4 touch the unit circle.
    const double expected[4][2] = {{0.2380632515587077, 0.31741766874494354},
                                   {0.5693962927778743, 0.610277107292426},
                                   {0.8236793610741621, 0.8492885442234972},
                                   {1.0, 1.0173323801209995}};
    for (std::size_t c = 1; c <= 4; ++c) {
        EXPECT_DOUBLE_EQ(mesh().ring(c).inner2, expected[c - 1][0]) << "ring " << c;
        EXPECT_DOUBLE_EQ(mesh().ring(c).outer2, expected[c - 1][1]) << "ring " << c;
    }
}

TEST(CircularMesh, VerticesStartEachRingOnThePlusXAxis) {
    EXPECT_EQ(mesh().vertex(0), (Point2{0.0, 0.0}));
    // Ring c has 6c vertices, so the first numbers are 1, 1 + 6 = 7, 7 + 12 = 19 and 19 + 18 = 37.
    const std::size_t firsts[] = {1, 7, 19, 37};
    for (std::size_t c = 1; c <= 4; ++c) {
        const Point2& v = mesh().vertex(firsts[c - 1]);
        EXPECT_DOUBLE_EQ(v[0] * v[0], mesh().ring(c).outer2);
        EXPECT_EQ(v[1], 0.0);
    }
    // Vertex 2 of ring 2 (number 9) lies at 60 degrees.
    const Point2& v9 = mesh().vertex(9);
    EXPECT_NEAR(std::atan2(v9[1], v9[0]), std::numbers::pi / 3, 1e-15);
}

TEST(CircularMesh, TriangleTableSectorZeroAndWrapOfSectorFive) {
    // Within a sector, row c holds 2c - 1 triangles: number 0, then 1 to 3, 4 to 8 and 9 to 15.
    // Sector s starts at triangle 16 * s.
    const Triangle sector0[16] = {{0, 2, 1},    {1, 8, 7},    {1, 2, 8},    {2, 9, 8},    {7, 20, 19},  {7, 8, 20},
                                  {8, 21, 20},  {8, 9, 21},   {9, 22, 21},  {19, 38, 37}, {19, 20, 38}, {20, 39, 38},
                                  {20, 21, 39}, {21, 40, 39}, {21, 22, 40}, {22, 41, 40}};
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(mesh().triangle(i), sector0[i]) << "triangle " << i;
    // Sector 5 closes the circle, so its last column returns to the first vertex of each ring:
    // after 6 comes 1, after 18 comes 7, after 36 comes 19 and after 60 comes 37.
    EXPECT_EQ(mesh().triangle(80), (Triangle{0, 1, 6}));
    EXPECT_EQ(mesh().triangle(81), (Triangle{6, 18, 17}));
    EXPECT_EQ(mesh().triangle(82), (Triangle{6, 1, 18}));
    EXPECT_EQ(mesh().triangle(83), (Triangle{1, 7, 18}));
    EXPECT_EQ(mesh().triangle(94), (Triangle{36, 19, 60}));
    EXPECT_EQ(mesh().triangle(95), (Triangle{19, 37, 60}));
    EXPECT_EQ(mesh().triangle(48), (Triangle{0, 5, 4}));
}

TEST(CircularMesh, CentreLiesInSectorThree) {
    const HitInfo hit = mesh().traceAndGetHitInfo({0.0, 0.0});
    // All six innermost triangles share the centre, so the choice is a tie. Sector 3 wins, as it
    // does for points on the negative x axis.
    EXPECT_EQ(hit.vertices, (Triangle{0, 5, 4}));
    EXPECT_EQ(hit.weights, (KestrovanixMath::vector<double, 3>{1.0, 0.0, 0.0}));
}

TEST(CircularMesh, EveryTriangleOwnsItsCentroid) {
    for (std::size_t i = 0; i < CircularMesh::triangleCount; ++i) {
        const HitInfo hit = mesh().traceAndGetHitInfo(centroid(mesh().triangle(i)));
        // The order of the vertices counts too, because the weights are matched to them by
        // position.
        EXPECT_EQ(hit.vertices, mesh().triangle(i)) << "triangle " << i;
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(hit.weights[k], 1.0 / 3.0, 1e-12);
    }
}

TEST(CircularMesh, EveryVertexHasWeightOneOnItself) {
    for (std::uint64_t v = 0; v < CircularMesh::vertexCount; ++v) {
        const HitInfo hit = mesh().traceAndGetHitInfo(mesh().vertex(v));
        double own = 0.0, others = 0.0;
        // A vertex belongs to several triangles, and the test leaves open which is hit. Absolute
        // values keep weights of opposite sign from cancelling, and a triangle without v leaves
        // own at 0.
        for (std::size_t k = 0; k < 3; ++k) (hit.vertices[k] == v ? own : others) += std::abs(hit.weights[k]);
        EXPECT_NEAR(own, 1.0, 1e-9) << "vertex " << v;
        EXPECT_NEAR(others, 0.0, 1e-9) << "vertex " << v;
    }
}

TEST(CircularMesh, AxisPointsFollowTheirSector) {
    // y = 0 with x > 0 belongs to sector 5 (last triangle of row 1 is 80),
    // with x < 0 to sector 3.
    EXPECT_EQ(mesh().traceAndGetHitInfo({0.1, 0.0}).vertices, mesh().triangle(80));
    EXPECT_EQ(mesh().traceAndGetHitInfo({-0.1, 0.0}).vertices, mesh().triangle(48));
}

TEST(CircularMesh, PointBeyondRingPolygonFallsIntoNextRow) {
    // Just outside the edge 7-8 of ring 2 but inside its outer circle.
    const Point2 p = (mesh().vertex(7) + mesh().vertex(8)) / 2.0 * 1.01;
    const double r2 = KestrovanixMath::squaredNorm(p);
    ASSERT_GT(r2, mesh().ring(2).inner2);
    ASSERT_LT(r2, mesh().ring(2).outer2);
    EXPECT_EQ(mesh().traceAndGetHitInfo(p).vertices, (Triangle{7, 8, 20}));
}

TEST(CircularMesh, OutsidePointsProjectOntoTheOuterEdgeOfTheirAngle) {
    const double degree = std::numbers::pi / 180.0;
    // Ring 4 has a vertex every 15 degrees and the sectors meet every 60. The tiny offsets put the
    // ray right beside those borders, where rounding could pick the neighbouring triangle.
    const double angles[] = {0.0,
                             1e-12,
                             7.0 * degree,
                             15.0 * degree - 1e-13,
                             60.0 * degree - 1e-12,
                             60.0 * degree,
                             60.0 * degree + 1e-12,
                             180.0 * degree,
                             300.0 * degree - 1e-12,
                             359.0 * degree,
                             2.0 * std::numbers::pi - 1e-12};
    for (const double angle : angles) {
        SCOPED_TRACE(angle);
        const Point2 direction{std::cos(angle), std::sin(angle)};
        const HitInfo hit = mesh().traceAndGetHitInfo(direction * 3.0);
        EXPECT_EQ(hit.weights[0], 0.0);
        // The hit lies on the triangle's outer edge (vertices 1 and 2) at the ray's angle.
        const Point2 onEdge =
            mesh().vertex(hit.vertices[1]) * hit.weights[1] + mesh().vertex(hit.vertices[2]) * hit.weights[2];
        EXPECT_NEAR(KestrovanixMath::cross(direction, onEdge), 0.0, 1e-12);
        // The cross product also vanishes for the opposite direction. The outer edge lies between
        // radius 1 and about 1.0086, so a positive bound of 0.99 excludes that.
        EXPECT_GT(KestrovanixMath::dot(direction, onEdge), 0.99);
        EXPECT_GE(hit.weights[1], -1e-12);
        EXPECT_GE(hit.weights[2], -1e-12);
        // The triangle is the outer triangle of row 4 that owns both edge vertices.
        const std::uint64_t a = hit.vertices[1], b = hit.vertices[2];
        // Outer triangles list the higher vertex number first, as in {19, 38, 37}. The exception
        // is the closing edge, {19, 37, 60}.
        EXPECT_TRUE((a >= 37 && b >= 37 && (a == b + 1 || (a == 37 && b == 60))));
    }
}

TEST(CircularMesh, NanPointGetsNoWeight) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Point2& p : {Point2{nan, 0.0}, Point2{0.0, nan}, Point2{nan, nan}}) {
        // Zero weights, and not NaN ones, let a caller that sums weighted values get a zero
        // contribution.
        EXPECT_EQ(mesh().traceAndGetHitInfo(p).weights, (KestrovanixMath::vector<double, 3>{}));
    }
}

}  // namespace
}  // namespace Kestrovanix::Zyl::GeometrySettings
