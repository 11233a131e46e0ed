/*
 * Turns a middle-plane point into an optic ray that also carries the point's derivative at that
 * ray.
 */
#include "trackingmath/TrackingMath.h"

#include <kestrovanix/optics/OpticsModel.h>

#include <cmath>

namespace Kestrovanix::Zyl::Tracking::TrackingMath {

// The closed form relies on P having length 1, and P is not normalised here. On the axis, with P =
// (0, 0, 1) and sphereD = 1, n is 2 and G is 0.5, so the rows are (-0.5, 0, 0) and (0, -0.5, 0).
KestrovanixMath::matrix<float, 2, 3> localPositionDerivativeByMiddleSpacePoint(
    const KestrovanixMath::vector<float, 3>& P, float sphereD) {
    const float s = sphereD;
    const float n = std::sqrt(P.x() * P.x() + P.y() * P.y() + (P.z() + s) * (P.z() + s));
    const float G = 1.0f / n;
    const float m = P.x() * G;
    const float h = P.y() * G;
    const float c = (P.z() + s) * G;
    const float ox = (m + P.x() * c * s) * G;
    const float oy = (h + P.y() * c * s) * G;
    const float l = G * c * (s * P.z() + 1.0f);
    return {{m * ox - G, m * oy, m * l, h * ox, h * oy - G, h * l}};
}

OpticRay opticRayFromMiddle(const KestrovanixMath::vector<double, 2>& middle, float sphereD, float size) {
    // Squared radius of the point, kept in double; narrowing to float waits until the ray is
    // computed.
    const double q = middle[0] * middle[0] + middle[1] * middle[1];
    const KestrovanixMath::vector<float, 3> ray = KestrovanixMath::vectorCast<float>(
        GeometrySettings::middleToRay(middle[0], middle[1], q, static_cast<double>(sphereD)));
    return {KestrovanixMath::vectorCast<float>(middle), localPositionDerivativeByMiddleSpacePoint(ray, sphereD), ray,
            size};
}

}  // namespace Kestrovanix::Zyl::Tracking::TrackingMath
