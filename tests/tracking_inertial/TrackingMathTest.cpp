/*
 * Checks the derivative that ties a small change of a local position to its point on the middle
 * plane, and the ray built from such a point. A double precision model of the projection is
 * differentiated numerically and compared with the float results. The library stores the
 * derivative with the opposite sign, so the numeric one is negated in the comparisons.
 */
#include "trackingmath/TrackingMath.h"

#include <kestrovanix/optics/OpticsModel.h>
#include <kestrovanix/testsupport/NumericJacobian.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace Kestrovanix::Zyl::Tracking;
using vec3d = KestrovanixMath::vector<double, 3>;
using vec2d = KestrovanixMath::vector<double, 2>;

constexpr float sphereD = 0.5735764f;

// The middle-plane point of the normalised P, in double.
vec2d middleOf(const vec3d& P) {
    // Normalising here makes the function accept the shifted points of the numeric derivative,
    // which lie off the unit sphere, and makes the derivative along P itself vanish.
    const vec3d n = KestrovanixMath::normalized(P);
    const double w = std::sqrt(n.x() * n.x() + n.y() * n.y() + (n.z() + sphereD) * (n.z() + sphereD));
    return {n.x() / w, n.y() / w};
}

// Directions on the axis, off it, near and beyond 90 degrees, all in front of the sphere.
const vec3d directions[] = {
    {0.0, 0.0, 1.0},  {0.3, -0.2, 0.9},  {std::sin(1.396), 0.0, std::cos(1.396)},
    {0.5, 0.8, 0.05}, {-0.7, 0.6, -0.3}, {0.2, -0.9, -0.5},
};

TEST(TrackingMath, DerivativeIsMinusThatOfTheMiddlePoint) {
    // The last direction has a normalised z of about -0.477, still above -sphereD, so the shifted
    // depth in the projection stays positive.
    for (const vec3d& direction : directions) {
        const vec3d P = KestrovanixMath::normalized(direction);
        const auto numeric = KxTest::numericJacobian<2>(middleOf, P, 1e-6);
        const auto analytic =
            TrackingMath::localPositionDerivativeByMiddleSpacePoint(KestrovanixMath::vectorCast<float>(P), sphereD);
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_NEAR(analytic.elements[i], -numeric.elements[i], 2e-5) << P.x() << ' ' << P.z() << ' ' << i;
        }
    }
}

TEST(TrackingMath, RayOfAMiddlePointCarriesItsDerivative) {
    for (const vec3d& direction : directions) {
        const vec3d P = KestrovanixMath::normalized(direction);
        // Goes to the middle plane and back, so the ray must come out as the direction it started
        // from.
        const vec2d middle = Kestrovanix::Zyl::GeometrySettings::rayToMiddle(P, sphereD);
        const OpticRay ray = TrackingMath::opticRayFromMiddle(middle, sphereD, 2.5f);
        EXPECT_EQ(ray.size, 2.5f);
        EXPECT_EQ(ray.middle, KestrovanixMath::vectorCast<float>(middle));
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(ray.ray[i], P[i], 1e-6) << P.z() << ' ' << i;
        // Exact equality holds only if the derivative is taken at the ray's own float direction,
        // not at the double P.
        EXPECT_EQ(ray.derivative, TrackingMath::localPositionDerivativeByMiddleSpacePoint(ray.ray, sphereD));
        const auto numeric = KxTest::numericJacobian<2>(middleOf, P, 1e-6);
        for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(ray.derivative.elements[i], -numeric.elements[i], 2e-5);
    }
}

}  // namespace
