/*
 * Checks the smooth correction that the mesh adds to a point, in double through meshCorrection and
 * in single precision through MeshOptimizationParameters. Each vertex has three coefficients per
 * plane, its value first, and the y plane starts at meshPlaneYOffset. The tests go from simple
 * coefficient sets to random ones, then to rays leaving the mesh, agreement between the precisions
 * and NaN. The last two work on a single triangle and its interpolation formula, without the mesh.
 */
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "SharedMesh.h"
#include "kestrovanix/mesh/MeshOptimizationParameters.h"
#include "kestrovanix/mesh/SmoothVertex.h"

namespace Kestrovanix::Zyl::GeometrySettings {
namespace {

using Coefficients = std::array<double, meshCoefficientCount>;
using Weights = KestrovanixMath::vector<double, 3>;

using Test::mesh;

Coefficients randomCoefficients(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-0.01, 0.01);
    Coefficients a;
    for (double& x : a) x = u(rng);
    return a;
}

MeshOptimizationParameters<float> toFloat(const Coefficients& a) {
    MeshOptimizationParameters<float> p;
    for (std::size_t i = 0; i < a.size(); ++i) p.a[i] = static_cast<float>(a[i]);
    return p;
}

Point2 correctionAt(const Coefficients& a, const Point2& p) {
    // Returns the shift alone. The subtraction loses little: at distance 1000 a double is still
    // spaced about 1e-13, well below the 1e-9 the ray test allows.
    return meshCorrection(mesh(), a, p) - p;
}

// The first four points lie inside the mesh, (-0.71, 0.65) and (0.99, 0) close to its edge; the
// last three lie outside.
const Point2 samplePoints[] = {{0.0, 0.0}, {0.3, -0.2},  {-0.71, 0.65}, {0.99, 0.0},
                               {2.0, 0.0}, {-3.0, -4.0}, {0.0, 50.0}};

TEST(MeshCorrection, ZeroCoefficientsAreTheIdentity) {
    const Coefficients zero{};
    const MeshOptimizationParameters<float> zeroFloat{};
    for (const Point2& p : samplePoints) {
        EXPECT_EQ(meshCorrection(mesh(), zero, p), p);
        const auto pf = KestrovanixMath::vectorCast<float>(p);
        // The result is in double even for a float point. The expected value is the point after
        // narrowing, since 0.3f widened is not 0.3.
        EXPECT_EQ(zeroFloat.calculateMeshCorrection(mesh(), pf), KestrovanixMath::vectorCast<double>(pf));
    }
}

TEST(MeshCorrection, UnitValuesWithoutSlopesShiftEverywhere) {
    Coefficients a{};
    // Only the x values are set. With equal values and no slopes the interpolation must give back
    // that constant, so its basis functions have to sum to 1 everywhere, outside the mesh too.
    for (std::size_t v = 0; v < CircularMesh::vertexCount; ++v) a[3 * v] = 1.0;
    const MeshOptimizationParameters<float> af = toFloat(a);
    for (const Point2& p : samplePoints) {
        const Point2 d = correctionAt(a, p);
        EXPECT_NEAR(d[0], 1.0, 1e-12);
        EXPECT_EQ(d[1], 0.0);
        const Point2 df = af.calculateMeshCorrection(mesh(), KestrovanixMath::vectorCast<float>(p)) -
                          KestrovanixMath::vectorCast<double>(KestrovanixMath::vectorCast<float>(p));
        EXPECT_NEAR(df[0], 1.0, 1e-12);
    }
}

TEST(MeshCorrection, VertexGetsItsOwnValue) {
    const Coefficients a = randomCoefficients(1);
    for (std::size_t v = 0; v < CircularMesh::vertexCount; ++v) {
        const Point2 d = correctionAt(a, mesh().vertex(v));
        // The slope coefficients are random and not zero here, so this also shows that they have
        // no effect at the vertex itself.
        EXPECT_NEAR(d[0], a[3 * v], 1e-12) << "vertex " << v;
        EXPECT_NEAR(d[1], a[meshPlaneYOffset + 3 * v], 1e-12) << "vertex " << v;
    }
}

// Distance from the centre to the outer polygon along a unit direction.
double boundaryRadius(const Point2& direction) {
    for (std::size_t k = 0; k < 24; ++k) {
        const Point2& v = mesh().vertex(37 + k);
        const Point2 e = mesh().vertex(37 + (k + 1) % 24) - v;
        // Solves direction * r = v + s * e for one edge of the outer ring; the cross product with
        // e removes s. An edge parallel to the ray divides by zero, and the infinite or NaN result
        // then fails the range check on along.
        const double r = KestrovanixMath::cross(v, e) / KestrovanixMath::cross(direction, e);
        const double along = KestrovanixMath::dot(direction * r - v, e) / KestrovanixMath::squaredNorm(e);
        // The line through the centre also meets the polygon on the far side, where r is negative.
        // along is the position on the edge, 0 at v and 1 at the next vertex.
        if (r > 0.0 && along >= 0.0 && along <= 1.0) return r;
    }
    ADD_FAILURE() << "ray misses the outer polygon";
    return 0.0;
}

TEST(MeshCorrection, ConstantAlongEachRayBeyondTheMesh) {
    const Coefficients a = randomCoefficients(2);
    const double degree = std::numbers::pi / 180.0;
    for (const double angle : {0.0, 1e-12, 33.0 * degree, 60.0 * degree - 1e-12, 120.0 * degree - 1e-12, 180.0 * degree,
                               240.0 * degree - 1e-12, 300.0 * degree - 1e-12, 359.9 * degree}) {
        SCOPED_TRACE(angle);
        const Point2 direction{std::cos(angle), std::sin(angle)};
        // Just inside the outer polygon along the same ray: the limit from inside.
        const Point2 inside = correctionAt(a, direction * (boundaryRadius(direction) * (1.0 - 1e-10)));
        // The outer vertices reach radius 1.0086, so 1.01 is already outside at every angle.
        for (const double distance : {1.01, 2.0, 1e3}) {
            const Point2 outside = correctionAt(a, direction * distance);
            EXPECT_NEAR(outside[0], inside[0], 1e-9);
            EXPECT_NEAR(outside[1], inside[1], 1e-9);
        }
    }
}

TEST(MeshCorrection, SinglePrecisionFollowsDouble) {
    const Coefficients a = randomCoefficients(3);
    const MeshOptimizationParameters<float> af = toFloat(a);
    for (const Point2& p : samplePoints) {
        const auto pf = KestrovanixMath::vectorCast<float>(p);
        // Both sides get the same narrowed point, so the difference comes only from the
        // coefficients and the arithmetic. Narrowing a coefficient of at most 0.01 changes it by
        // less than 5e-10.
        const Point2 expected = meshCorrection(mesh(), a, KestrovanixMath::vectorCast<double>(pf));
        const Point2 actual = af.calculateMeshCorrection(mesh(), pf);
        EXPECT_NEAR(actual[0], expected[0], 1e-7);
        EXPECT_NEAR(actual[1], expected[1], 1e-7);
    }
}

TEST(MeshCorrection, NanPointStaysNanWithoutCorrection) {
    const Coefficients a = randomCoefficients(4);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Point2 r = meshCorrection(mesh(), a, {nan, 0.5});
    EXPECT_TRUE(std::isnan(r[0]));
    // A single NaN coordinate must not spread to the other. The lookup gives such a point zero
    // weights, so the correction is zero and y comes back exactly.
    EXPECT_EQ(r[1], 0.5);
    const Point2 rf = toFloat(a).calculateMeshCorrection(mesh(), {0.5f, std::numeric_limits<float>::quiet_NaN()});
    EXPECT_EQ(rf[0], 0.5);
    EXPECT_TRUE(std::isnan(rf[1]));
}

TEST(SmoothInterpolation, CornersAndEdges) {
    const SmoothVertex<double> c0{{0.0, 0.0}, 0.3, -0.2, 1.5};
    const SmoothVertex<double> c1{{1.0, 0.1}, -0.4, 0.6, -0.5};
    SmoothVertex<double> c2{{0.2, 0.9}, 0.1, 0.2, 2.0};
    EXPECT_DOUBLE_EQ(smoothTriangleToBarycentric(c0, c1, c2, Weights{1.0, 0.0, 0.0}), 1.5);
    EXPECT_DOUBLE_EQ(smoothTriangleToBarycentric(c0, c1, c2, Weights{0.0, 1.0, 0.0}), -0.5);
    EXPECT_DOUBLE_EQ(smoothTriangleToBarycentric(c0, c1, c2, Weights{0.0, 0.0, 1.0}), 2.0);

    // Along edge 0-1 the third corner's value and slopes do not matter.
    const double onEdge = smoothTriangleToBarycentric(c0, c1, c2, Weights{0.3, 0.7, 0.0});
    c2.f = -7.0;
    c2.gx = 3.0;
    EXPECT_DOUBLE_EQ(smoothTriangleToBarycentric(c0, c1, c2, Weights{0.3, 0.7, 0.0}), onEdge);
    // The interior does depend on it.
    EXPECT_NE(
        smoothTriangleToBarycentric(c0, c1, c2, Weights{0.3, 0.3, 0.4}),
        smoothTriangleToBarycentric(c0, c1, SmoothVertex<double>{{0.2, 0.9}, 0.1, 0.2, 2.0}, Weights{0.3, 0.3, 0.4}));
}

TEST(SmoothInterpolation, EdgeControlUsesSinglePrecisionThird) {
    // Both instances use the single-precision value of 1/3 in the edge control values.
    const SmoothVertex<double> d0{{0.0, 0.0}, 1.0, 0.0, 0.0};
    const SmoothVertex<double> d1{{1.0, 0.0}, 0.0, 0.0, 0.0};
    const SmoothVertex<double> d2{{0.0, 1.0}, 0.0, 0.0, 0.0};
    const SmoothVertex<float> f0{{0.0, 0.0}, 1.0f, 0.0f, 0.0f};
    const SmoothVertex<float> f1{{1.0, 0.0}, 0.0f, 0.0f, 0.0f};
    const SmoothVertex<float> f2{{0.0, 1.0}, 0.0f, 0.0f, 0.0f};
    const Weights w{0.5, 0.5, 0.0};
    // Only b01 = -third is non-zero on that edge: value = 3 * w0^2 * w1 * b01.
    const double third = static_cast<double>(1.0f / 3.0f);
    // The value is 0.375 * -0.33333334, about -0.125000004. An exact third would give -0.125, far
    // enough off to fail the comparison.
    EXPECT_DOUBLE_EQ(smoothTriangleToBarycentric(d0, d1, d2, w), 3.0 * 0.25 * 0.5 * -third);
    // All inputs are 0 or 1 and so exact in both precisions; equality therefore requires the float
    // instance to do the remaining arithmetic without further loss.
    EXPECT_EQ(smoothTriangleToBarycentric(f0, f1, f2, w), smoothTriangleToBarycentric(d0, d1, d2, w));
}

}  // namespace
}  // namespace Kestrovanix::Zyl::GeometrySettings
